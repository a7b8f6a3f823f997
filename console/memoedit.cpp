/*
 * Keeps what the operator enters within maxLength_. Typing, input-method commits and pasted text
 * each ask room() before they change the document. A key press that does not fit is swallowed,
 * while a commit or a paste is cut to the part that fits.
 */
#include "console/memoedit.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextCursor>
#include <climits>

int MemoEdit::room() const {
    if (maxLength_ == 0)
        return INT_MAX;
    const QTextCursor cursor = textCursor();
    const int selected = cursor.selectionEnd() - cursor.selectionStart();
    const int length = document()->characterCount() - 1; // without the final paragraph mark
    // With a limit of 10, 8 characters in the memo and 3 of them selected, 10 - (8 - 3) leaves 5.
    // The result is negative when the program has set a text longer than the limit.
    return maxLength_ - (length - selected);
}

void MemoEdit::keyPressEvent(QKeyEvent *event) {
    const QString text = event->text();
    // Return carries no printable text, so it is recognised by its key. Ctrl and Alt combinations
    // are let through, so shortcuts still work in a full memo.
    const bool inserts = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                          (!text.isEmpty() && text.at(0).isPrint())) &&
                         !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    if (inserts && room() < qMax<qsizetype>(1, text.size())) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void MemoEdit::inputMethodEvent(QInputMethodEvent *event) {
    const int space = room();
    if (event->commitString().size() > space) {
        QInputMethodEvent cut(event->preeditString(), event->attributes());
        // left() returns the whole string for a negative count, so a negative room is raised to 0
        // first.
        cut.setCommitString(event->commitString().left(qMax(0, space)), event->replacementStart(),
                            event->replacementLength());
        QPlainTextEdit::inputMethodEvent(&cut);
        return;
    }
    QPlainTextEdit::inputMethodEvent(event);
}

void MemoEdit::insertFromMimeData(const QMimeData *source) {
    if (!source || !source->hasText())
        return;
    const int space = room();
    if (space <= 0)
        return;
    textCursor().insertText(source->text().left(space));
    ensureCursorVisible();
}
