# SPDX-License-Identifier: GPL-3.0-or-later
"""The dialog: one field per row of the library's settings table, a
progress bar, and a Cancel that stops a run between two steps. The filter
runs on a thread of its own so that the dialog stays responsive."""

from PyQt5.QtCore import QThread, pyqtSignal
from PyQt5.QtWidgets import (QCheckBox, QDialog, QDialogButtonBox,
                             QDoubleSpinBox, QFormLayout, QMessageBox,
                             QProgressBar, QVBoxLayout)

from .layer_filter import Job
from .library import Cancelled, ShockError, settings

TITLE = "Shock filter"


class Worker(QThread):
    """Runs a Job; stop() makes its next progress call say no."""

    progressed = pyqtSignal(float)

    def __init__(self, job, parent=None):
        super().__init__(parent)
        self.job = job
        self.stopping = False
        self.outcome = None  # "done", "cancelled" or a message

    def stop(self):
        self.stopping = True

    def _go_on(self, fraction):
        self.progressed.emit(fraction)
        return not self.stopping

    def run(self):
        try:
            self.job.run(self._go_on)
            self.outcome = "done"
        except Cancelled:
            self.outcome = "cancelled"
        except ShockError as e:
            self.outcome = str(e)
        except Exception as e:  # shown, not raised into Krita's face
            self.outcome = "The filter failed: %s" % e


class ShockDialog(QDialog):
    """Settings for doc's node; OK filters into a new layer."""

    # "done", "cancelled" or the message shown: what a run came to.
    run_ended = pyqtSignal(str)

    def __init__(self, doc, node, parent=None):
        super().__init__(parent)
        self.setWindowTitle(TITLE)
        self.doc, self.node = doc, node
        self.worker = None
        self.message_box = None
        self.layer = None
        self.fields = {}
        form = QFormLayout()
        for s in settings():
            if s.switch:
                field = QCheckBox(s.label)
                field.setChecked(s.default)
                form.addRow(field)
            else:
                field = QDoubleSpinBox()
                field.setRange(s.dialog_min, s.dialog_max)
                field.setDecimals(2)
                field.setSingleStep(0.1 if s.dialog_min < 1 else 0.5)
                field.setValue(s.default)
                form.addRow(s.label + ":", field)
            field.setToolTip(s.blurb)
            field.setObjectName(s.name)
            self.fields[s.name] = field
        self.progress = QProgressBar()
        self.progress.setRange(0, 1000)
        self.progress.setValue(0)
        self.buttons = QDialogButtonBox(QDialogButtonBox.Ok |
                                        QDialogButtonBox.Cancel)
        self.buttons.accepted.connect(self.accept)
        self.buttons.rejected.connect(self.reject)
        layout = QVBoxLayout(self)
        layout.addLayout(form)
        layout.addWidget(self.progress)
        layout.addWidget(self.buttons)

    def values(self):
        return {name: (f.isChecked() if isinstance(f, QCheckBox) else
                       f.value()) for name, f in self.fields.items()}

    def accept(self):
        self.start(self.values())

    def start(self, values):
        """Runs the filter with values ({name: value}); a bad value or
        layer gets a message box and no run. True when a run started."""
        if self.worker is not None:
            return False
        try:
            job = Job(self.doc, self.node, values)
        except ShockError as e:
            self.report(str(e))
            return False
        self._set_busy(True)
        self.worker = Worker(job, self)
        self.worker.progressed.connect(
            lambda f: self.progress.setValue(int(f * 1000)))
        self.worker.finished.connect(self._finished)
        self.worker.start()
        return True

    def reject(self):
        if self.worker is not None:
            self.worker.stop()  # _finished closes the dialog
        else:
            super().reject()

    def closeEvent(self, event):
        if self.worker is not None:
            self.worker.stop()
            event.ignore()
        else:
            super().closeEvent(event)

    def _set_busy(self, busy):
        for f in self.fields.values():
            f.setEnabled(not busy)
        self.buttons.button(QDialogButtonBox.Ok).setEnabled(not busy)

    def _finished(self):
        worker, self.worker = self.worker, None
        outcome = worker.outcome
        if outcome == "done":
            try:
                self.layer = worker.job.apply()
            except ShockError as e:
                outcome = str(e)
        self._set_busy(False)
        self.progress.setValue(0)
        if outcome == "done":
            super().accept()
        elif outcome == "cancelled":
            super().reject()
        else:
            self.report(outcome)
        self.run_ended.emit(outcome)

    def report(self, text):
        """A message box over the dialog, never a traceback."""
        self.message_box = QMessageBox(QMessageBox.Warning, TITLE, text,
                                       QMessageBox.Ok, self)
        self.message_box.open()
