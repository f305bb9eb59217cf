#pragma once
// The installer's one window: 600 × 300, holding the shell, which the user
// cannot resize, maximise or minimise.
//
// How that holds on X11: the minimum and the maximum size are both 600 × 300,
// which Qt sends as the window's size hints (WM_NORMAL_HINTS min = max), so a
// window manager offers no resize handle and no maximise action; the window
// flags ask for a title and a close button only (no minimise or maximise
// button, sent as Motif hints); and a size change or a maximised, minimised
// or full-screen state that still reaches the window is undone at once. What a window manager can still do:
// move and close the window, and, since hints are requests, a manager that
// ignores them (tiling managers do) can still frame the window at another size
// or hide it (iconify from its own menu or a key binding, another workspace);
// the shell follows the window's size until the window is back at 600 × 300,
// and a manager that insists on its size wins.

#include <QQuickWindow>
#include <memory>

namespace Quarn {

class AppShell;

// A window at the fixed size with `shell` filling it (the window owns it).
// The window asks for an alpha channel, so the translucent backdrop can show
// the desktop where the platform supports it.
std::unique_ptr<QQuickWindow> MakeAppWindow(AppShell* shell);

}  // namespace Quarn
