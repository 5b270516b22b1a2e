/*
 * Shows the uninstaller window and runs the event loop until quit_requested arrives or the last
 * window is closed.
 */
#include <QApplication>
#include <QWidget>

#include "korimbel_uninstaller.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QWidget root;
  korimbel::setup::KorimbelUninstaller uninstaller(root);
  QObject::connect(&uninstaller, &korimbel::setup::KorimbelUninstaller::quit_requested, &app,
                   &QApplication::quit);
  root.show();
  return app.exec();
}
