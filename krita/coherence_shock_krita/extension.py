# SPDX-License-Identifier: GPL-3.0-or-later
"""Tools > Scripts > Shock filter...: Python cannot add to Krita's Filter
menu, whose entries are C++ plug-ins."""

from krita import Extension, Krita
from PyQt5.QtWidgets import QMessageBox

from .library import ShockError

TITLE = "Shock filter"


class ShockExtension(Extension):

    def setup(self):
        pass

    def createActions(self, window):
        action = window.createAction("coherence_shock_filter",
                                     "Shock filter...", "tools/scripts")
        action.triggered.connect(self.show_dialog)

    def show_dialog(self):
        app = Krita.instance()
        window = app.activeWindow()
        parent = window.qwindow() if window is not None else None
        doc = app.activeDocument()
        node = doc.activeNode() if doc is not None else None
        if node is None:
            QMessageBox.information(parent, TITLE,
                                    "Open an image and choose a layer first")
            return
        try:
            from .dialog import ShockDialog
            dialog = ShockDialog(doc, node, parent)
        except ShockError as e:
            QMessageBox.warning(parent, TITLE, str(e))
            return
        dialog.exec_()
