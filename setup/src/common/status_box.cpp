/*
 * Builds a status box whose size comes from its font, then appends marked lines to it. The
 * constructor works out the full size once for sizeHint and lets the height shrink. log_status
 * inserts, scrolls and repaints in that order, so the newest line shows while the caller is still
 * busy.
 */
#include "status_box.h"

#include <QScrollBar>
#include <QTextCursor>
#include <algorithm>

#include "window_parts.h"

namespace korimbel::setup {

QString status_mark(StatusLevel level) {
  switch (level) {
    case StatusLevel::success:
      return QStringLiteral("\u2713");
    case StatusLevel::warning:
      return QStringLiteral("\u26a0");
    case StatusLevel::error:
      return QStringLiteral("\u274c");
    case StatusLevel::info:
      break;
  }
  return QStringLiteral("\u2192");
}

StatusBox::StatusBox(int lines, int columns, QWidget* parent) : QPlainTextEdit(parent) {
  setFont(window_font("Courier", 9));
  setReadOnly(true);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  const QFontMetrics metrics(font());
  const int frame = 2 * frameWidth();
  const int margin = 2 * static_cast<int>(document()->documentMargin());
  // One digit's width stands for every column, so the count holds only in a fixed-pitch font: 60
  // columns at 7 pixels take 420 before frame, margin and scroll bar.
  full_size_ = QSize(columns * metrics.horizontalAdvance(QLatin1Char('0')) + frame + margin +
                         verticalScrollBar()->sizeHint().width(),
                     lines * metrics.lineSpacing() + frame + margin);
  setFixedWidth(full_size_.width());
  // Ten lines may shrink to three, but a box of two keeps both.
  setMinimumHeight(std::min(lines, 3) * metrics.lineSpacing() + frame + margin);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

void StatusBox::log_status(const QString& message, StatusLevel level) {
  setReadOnly(false);
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(status_mark(level) + QLatin1Char(' ') + message + QLatin1Char('\n'));
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  setReadOnly(true);
  // Paint now rather than when the event loop gets round to it, without running other events.
  viewport()->repaint();
}

}  // namespace korimbel::setup
