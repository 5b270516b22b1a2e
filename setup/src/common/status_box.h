// The read-only, scrolled status box of both setup windows: one line per step, each marked by
// its level.
#pragma once

#include <QPlainTextEdit>
#include <QString>

namespace korimbel::setup {

enum class StatusLevel { info, success, warning, error };

QString status_mark(StatusLevel level);

class StatusBox : public QPlainTextEdit {
 public:
  // Sized to hold `lines` lines of `columns` characters of its own font. The width is fixed;
  // where a fixed-size window cannot hold every line with the fonts at hand, the box gives up
  // lines (down to three) rather than the texts and buttons around it.
  StatusBox(int lines, int columns, QWidget* parent = nullptr);

  QSize sizeHint() const override { return full_size_; }

  // Appends "{mark} {message}" and shows it at once. GUI thread only.
  void log_status(const QString& message, StatusLevel level = StatusLevel::info);

 private:
  QSize full_size_;
};

}  // namespace korimbel::setup
