# SPDX-License-Identifier: GPL-3.0-or-later
"""The coherence-enhancing shock filter in Krita."""

from krita import Krita

from .extension import ShockExtension

Krita.instance().addExtension(ShockExtension(Krita.instance()))
