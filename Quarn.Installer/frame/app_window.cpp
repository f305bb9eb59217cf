#include "Quarn.Installer/frame/app_window.hpp"

#include <QSurfaceFormat>

#include "Quarn.Installer/frame/app_shell.hpp"
#include "Quarn.Installer/frame/routes.hpp"

namespace Quarn {

std::unique_ptr<QQuickWindow> MakeAppWindow(AppShell* shell) {
  auto window = std::make_unique<QQuickWindow>();
  const QSize size(WindowWidth, WindowHeight);
  QSurfaceFormat format = window->requestedFormat();
  format.setAlphaBufferSize(8);
  window->setFormat(format);
  window->setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  window->setMinimumSize(size);
  window->setMaximumSize(size);
  window->resize(size);
  window->setTitle(shell->Title());

  QQuickWindow* raw = window.get();
  // A size change that got past the hints is undone; the shell follows the
  // window meanwhile, so it is never laid out larger or smaller than it.
  auto hold = [raw, size] {
    if (raw->size() != size) raw->resize(size);
  };
  QObject::connect(raw, &QWindow::widthChanged, raw, hold, Qt::QueuedConnection);
  QObject::connect(raw, &QWindow::heightChanged, raw, hold, Qt::QueuedConnection);
  // So is a maximised, minimised or full-screen state that a manager or a
  // caller set anyway.
  QObject::connect(
      raw, &QWindow::windowStateChanged, raw,
      [raw, hold](Qt::WindowState state) {
        if (state == Qt::WindowNoState || state == Qt::WindowActive) return;
        raw->setWindowStates(Qt::WindowNoState);
        hold();
      },
      Qt::QueuedConnection);

  QQuickItem* root = raw->contentItem();
  shell->setParentItem(root);
  shell->setParent(root);
  shell->setSize(root->size());
  QObject::connect(root, &QQuickItem::widthChanged, shell, [shell, root] { shell->setWidth(root->width()); });
  QObject::connect(root, &QQuickItem::heightChanged, shell, [shell, root] { shell->setHeight(root->height()); });
  return window;
}

}  // namespace Quarn
