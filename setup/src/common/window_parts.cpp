/*
 * Lays out a fixed-size setup window from top to bottom: coloured header, intro text, status box
 * and an empty button row. build_setup_window returns the box and the row, which a caller can fill
 * through make_action_button and fill_button_row. Qt's parent tree owns the widgets: layouts
 * installed on root place them under it, so the returned pointers are valid only while root lives.
 */
#include "window_parts.h"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QSizePolicy>
#include <QVBoxLayout>

namespace korimbel::setup {

QFont window_font(const QString& family, int point_size, bool bold) {
  QFont font(family, point_size, bold ? QFont::Bold : QFont::Normal);
  // The hint picks the kind of substitute when the family is not installed; a fixed-pitch one
  // keeps StatusBox's column count true.
  font.setStyleHint(family.compare("Courier", Qt::CaseInsensitive) == 0 ? QFont::TypeWriter
                                                                        : QFont::SansSerif);
  return font;
}

void prepare_root(QWidget& root, const QString& title, QSize size) {
  root.setWindowTitle(title);
  root.resize(size);
  root.setFixedSize(size);
}

SetupWindowParts build_setup_window(QWidget& root, const SetupWindowLook& look) {
  auto* outer = new QVBoxLayout(&root);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QFrame;
  header->setObjectName("header");
  header->setFixedHeight(80);
  // The rule names the object because QLabel is itself a QFrame: a bare QFrame rule would reach
  // the title too.
  header->setStyleSheet(QString("QFrame#header { background-color: %1; }").arg(look.header_colour));
  auto* header_layout = new QVBoxLayout(header);
  header_layout->setContentsMargins(0, 0, 0, 0);
  auto* title = new QLabel(look.title);
  title->setFont(window_font("Arial", 24, true));
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(QString("color: white; background-color: %1;").arg(look.header_colour));
  header_layout->addWidget(title);
  outer->addWidget(header);

  auto* content = new QVBoxLayout;
  content->setContentsMargins(20, 20, 20, 20);
  content->setSpacing(0);
  outer->addLayout(content, 1);

  // The text block stands centred; its lines are justified to the left.
  auto* intro = new QLabel(look.intro_text);
  intro->setFont(window_font("Arial", 10));
  intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  if (!look.intro_colour.isEmpty())
    intro->setStyleSheet(QString("color: %1;").arg(look.intro_colour));
  content->addWidget(intro, 0, Qt::AlignHCenter);
  content->addSpacing(15);

  auto* status_label = new QLabel("Status:");
  status_label->setFont(window_font("Arial", 10, true));
  content->addWidget(status_label, 0, Qt::AlignLeft);
  content->addSpacing(5);

  SetupWindowParts parts;
  parts.status_text = new StatusBox(look.status_lines, look.status_columns);
  content->addWidget(parts.status_text, 0, Qt::AlignHCenter);
  content->addSpacing(15);

  parts.button_row = new QHBoxLayout;
  parts.button_row->setContentsMargins(0, 0, 0, 0);
  parts.button_row->setSpacing(0);
  content->addLayout(parts.button_row);
  // Spare height gathers below the buttons instead of spreading between the parts.
  content->addStretch(1);
  return parts;
}

QPushButton* make_action_button(const QString& text, const QString& colour) {
  auto* button = new QPushButton(text);
  const QFont font = window_font("Arial", 11, true);
  button->setFont(font);
  button->setCursor(Qt::PointingHandCursor);
  // Two text lines plus the padding and border a classic button keeps around its text.
  button->setFixedHeight(2 * QFontMetrics(font).lineSpacing() + 8);
  // Ignored drops the text's width from the layout, so equal stretch gives equal buttons: three in
  // 320 pixels with gaps of 10 get 100 each.
  button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  // darker(115) divides the brightness by 1.15, so a colour at 230 shows at 200 while pressed.
  button->setStyleSheet(QString("QPushButton { background-color: %1; color: white; border: none; }"
                                "QPushButton:pressed { background-color: %2; }"
                                "QPushButton:disabled { color: #a3a3a3; }")
                            .arg(colour, QColor(colour).darker(115).name()));
  return button;
}

void fill_button_row(QHBoxLayout* row, std::initializer_list<QPushButton*> buttons, int gap) {
  bool first = true;
  for (QPushButton* button : buttons) {
    if (!first) row->addSpacing(gap);
    row->addWidget(button, 1);
    first = false;
  }
}

void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                  const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  // exec blocks until the user answers but keeps an event loop running, so tasks posted by a
  // worker still arrive meanwhile.
  box.exec();
}

}  // namespace korimbel::setup
