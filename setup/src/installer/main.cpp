/*
 * Shows one bare widget, which the installer object fills, and leaves the event loop on its quit
 * signal.
 */
#include <QApplication>
#include <QWidget>

#include "korimbel_installer.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QWidget root;
  korimbel::setup::KorimbelInstaller installer(root);
  QObject::connect(&installer, &korimbel::setup::KorimbelInstaller::quit_requested, &app,
                   &QApplication::quit);
  root.show();
  return app.exec();
}
