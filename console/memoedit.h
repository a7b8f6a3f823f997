// A plain-text memo whose operator input is limited to maxLength characters, like the memos of
// the form designer; text set by the program is not limited.
#pragma once

#include <QPlainTextEdit>

class MemoEdit : public QPlainTextEdit {
    Q_OBJECT
    Q_PROPERTY(int maxLength READ maxLength WRITE setMaxLength)
  public:
    explicit MemoEdit(QWidget *parent = nullptr) : QPlainTextEdit(parent) {}

    // 0 means no limit.
    int maxLength() const { return maxLength_; }
    void setMaxLength(int length) { maxLength_ = length < 0 ? 0 : length; }

  protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;

  private:
    // How many characters an insertion may add in place of the current selection.
    int room() const;
    int maxLength_ = 0;
};
