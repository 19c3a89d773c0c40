# SPDX-License-Identifier: GPL-3.0-or-later
"""The filter on a Krita layer: the result goes to a new layer above it, so
the original stays (Krita 5.1's setPixelData makes no undo step). With a
selection, only its bounds are filtered, from the window around them that
the filter's reach needs; the rest of the new layer is the original."""

from . import samples
from .library import ShockError, options_of, run_tile, settings, tile_window


def layer_name(values):
    """The new layer's name: the filter and its settings."""
    parts = []
    for s in settings():
        value = values.get(s.name, s.default)
        if s.switch:
            if value:
                parts.append(s.label)
        else:
            parts.append("%s %g" % (s.label, float(value)))
    return "Shock filter (%s)" % ", ".join(parts)


def _area(doc):
    """What to filter: the selection's bounds within the image, or the whole
    image."""
    width, height = doc.width(), doc.height()
    selection = doc.selection()
    if selection is None or selection.width() < 1 or selection.height() < 1:
        return (0, 0, width, height)
    x0, y0 = max(0, selection.x()), max(0, selection.y())
    x1 = min(width, selection.x() + selection.width())
    y1 = min(height, selection.y() + selection.height())
    if x1 <= x0 or y1 <= y0:
        raise ShockError("The selection lies outside the image; select "
                         "part of it, or nothing to filter all of it")
    return (x0, y0, x1 - x0, y1 - y0)


class Job:
    """One run: made and applied on Krita's thread; run() needs no Krita
    object and may go on another thread."""

    def __init__(self, doc, node, values):
        if node is None or node.type().endswith("mask"):
            raise ShockError("Choose a layer to filter (not a mask)")
        self.doc, self.node, self.values = doc, node, dict(values)
        self.model, self.depth = node.colorModel(), node.colorDepth()
        self.channels = samples.channels_of(self.model, self.depth)
        self.options = options_of(self.values)
        self.image_size = (doc.width(), doc.height())
        self.tile = _area(doc)
        self.window = tile_window(self.tile, self.image_size[0],
                                  self.image_size[1], self.options)
        raw = bytes(node.pixelData(*self.window))
        self.samples, self.kind = samples.to_filter(
            raw, self.model, self.depth, self.window)
        self.result = None

    def run(self, go_on=None, threads=0):
        """Filters the area; Cancelled when go_on(fraction) says no."""
        out = run_tile(self.samples, self.kind, self.tile, self.window,
                       self.image_size, self.channels, self.options, go_on,
                       threads)
        self.result = samples.from_filter(out, self.model, self.depth)

    def apply(self):
        """The new layer above the original, made whole before it goes in;
        returns it."""
        doc, node = self.doc, self.node
        layer = doc.createNode(layer_name(self.values), "paintlayer")
        profile = node.colorProfile()
        if (layer.colorModel(), layer.colorDepth(), layer.colorProfile()) != (
                self.model, self.depth, profile):
            layer.setColorSpace(self.model, self.depth, profile)
        width, height = self.image_size
        if self.tile != (0, 0, width, height):
            layer.setPixelData(node.pixelData(0, 0, width, height), 0, 0,
                               width, height)
        layer.setPixelData(self.result, *self.tile)
        node.parentNode().addChildNode(layer, node)
        doc.setActiveNode(layer)
        doc.refreshProjection()
        return layer


def filter_layer(doc, node, values, go_on=None, threads=0):
    """The whole run on the calling thread, for scripts: the new layer, or
    Cancelled / ShockError with the document unchanged."""
    job = Job(doc, node, values)
    job.run(go_on, threads)
    return job.apply()
