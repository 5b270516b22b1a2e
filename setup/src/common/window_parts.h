// The frame both setup windows share: a coloured header band, an introduction text, the status
// box and a row of buttons that share the width equally.
#pragma once

#include <QFont>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QWidget>

#include "status_box.h"

namespace korimbel::setup {

// A font of the named family; where the family is not installed, the nearest of its kind.
QFont window_font(const QString& family, int point_size, bool bold = false);

struct SetupWindowLook {
  QString title;
  QSize size;
  QString header_colour;
  QString intro_text;
  QString intro_colour;  // empty: the default text colour
  int status_lines = 0;
  int status_columns = 0;
};

struct SetupWindowParts {
  StatusBox* status_text = nullptr;
  QHBoxLayout* button_row = nullptr;
};

// Gives `root` its title and fixed size.
void prepare_root(QWidget& root, const QString& title, QSize size);
// Builds the header, the texts and the status box on `root`; buttons go into `button_row`.
SetupWindowParts build_setup_window(QWidget& root, const SetupWindowLook& look);

// A white, bold button in `colour`, two text lines high, with the hand pointer.
QPushButton* make_action_button(const QString& text, const QString& colour);

// Adds the buttons side by side with equal widths and `gap` pixels between neighbours.
void fill_button_row(QHBoxLayout* row, std::initializer_list<QPushButton*> buttons, int gap);

// A modal message box with an OK button, as the outcome of a run.
void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                  const QString& text);

}  // namespace korimbel::setup
