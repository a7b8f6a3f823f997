/*
 * Stores log lines and paints those in sight, with the vertical scroll bar counting lines rather
 * than pixels. An append goes into store_ and starts a zero-interval timer; when it fires,
 * syncView() fits the scroll bars to the store and the viewport, moves to the newest line if
 * follow_ is set, and asks for a repaint. paintEvent() takes its first row and horizontal offset
 * from the scroll bars. lineAt(), lineRect() and firstVisibleLine() call syncView() first, because
 * the bars may lag behind the store. The selection is a pair of row indexes, both -1 when nothing
 * is selected.
 */
#include "console/messagelog.h"

#include "console/messagelogaccessible.h"
#include "console/vcl.h"
#include "protocol/logtext.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QSaveFile>
#include <QScrollBar>
#include <algorithm>
#include <climits>
#include <string>

namespace {

// The painter uses this form; line(), and with it the clipboard, returns the characters as stored.
QString displayText(std::string_view utf8) {
    const std::string shown = logtext::WindowText(utf8);
    return QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
}

} // namespace

MessageLog::MessageLog(QWidget *parent) : QAbstractScrollArea(parent) {
    InstallMessageLogAccessibility();
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    syncTimer_.setSingleShot(true);
    syncTimer_.setInterval(0);
    connect(&syncTimer_, &QTimer::timeout, this, &MessageLog::syncView);
    // A scroll to the bottom turns following on and a scroll away from it turns it off. Changes
    // made by syncView() itself are ignored: with the bar at 94 of 94, one more line raises the
    // maximum to 95, and that must not count as scrolling away.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!syncing_)
            follow_ = value >= verticalScrollBar()->maximum();
    });
    saveAction_ = new QAction(QStringLiteral("Save Log…"), this);
    saveAction_->setShortcut(QKeySequence::Save);
    // With the window context the shortcut also works while another control of the window has the
    // focus; it needs the action added to this widget.
    saveAction_->setShortcutContext(Qt::WindowShortcut);
    addAction(saveAction_);
    connect(saveAction_, &QAction::triggered, this, &MessageLog::saveWithDialog);
}

MessageLog::~MessageLog() = default;

void MessageLog::append(const QString &line) {
    const QByteArray utf8 = line.toUtf8();
    appendUtf8(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

void MessageLog::appendUtf8(std::string_view line) {
    store_.append(line);
    // The tap gets the line as read back from the store, so the append has to come first.
    if (tap_)
        tap_(store_.line(store_.size() - 1));
    scheduleSync();
}

void MessageLog::clear() {
    store_.clear();
    // Accessible line objects remember the generation they were made in, so those of the removed
    // lines turn invalid here, even after the log has grown past their row again.
    ++generation_;
    syncedCount_ = 0;
    const bool hadSelection = hasSelection();
    selAnchor_ = selCursor_ = -1;
    follow_ = true;
    syncView();
    if (hadSelection)
        emit selectionChanged();
    // syncView() reports growth only, so an emptied list has to be announced here.
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
}

QString MessageLog::line(qsizetype index) const {
    // A negative index would turn into a huge one when cast to size_t.
    if (index < 0)
        return {};
    const std::string_view s = store_.line(static_cast<size_t>(index));
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QStringList MessageLog::lines() const {
    QStringList out;
    out.reserve(lineCount());
    for (qsizetype i = 0; i < lineCount(); ++i)
        out << line(i);
    return out;
}

QString MessageLog::text() const {
    QString out;
    for (qsizetype i = 0; i < lineCount(); ++i) {
        out += line(i);
        out += QLatin1Char('\n');
    }
    return out;
}

qsizetype MessageLog::selectionFirst() const {
    return std::min(selAnchor_, selCursor_);
}
qsizetype MessageLog::selectionLast() const {
    return std::max(selAnchor_, selCursor_);
}

bool MessageLog::isLineSelected(qsizetype index) const {
    return hasSelection() && index >= selectionFirst() && index <= selectionLast();
}

void MessageLog::selectLines(qsizetype anchor, qsizetype cursor) {
    // An empty log has no valid row, and std::clamp must not be called with an upper bound of -1
    // below its lower bound of 0. selectAll() relies on this check, as it passes -1 as the cursor
    // then.
    if (lineCount() == 0) {
        clearSelection();
        return;
    }
    anchor = std::clamp<qsizetype>(anchor, 0, lineCount() - 1);
    cursor = std::clamp<qsizetype>(cursor, 0, lineCount() - 1);
    // An unchanged selection emits no signal, so a drag within one row stays silent.
    if (anchor == selAnchor_ && cursor == selCursor_)
        return;
    selAnchor_ = anchor;
    selCursor_ = cursor;
    viewport()->update();
    emit selectionChanged();
}

void MessageLog::selectAll() {
    selectLines(0, lineCount() - 1);
}

void MessageLog::clearSelection() {
    if (!hasSelection())
        return;
    selAnchor_ = selCursor_ = -1;
    viewport()->update();
    emit selectionChanged();
}

QString MessageLog::selectedText() const {
    if (!hasSelection())
        return {};
    QString out;
    for (qsizetype i = selectionFirst(); i <= selectionLast(); ++i) {
        // Breaks go between lines only: rows "a" and "b" give "a\nb", where text() would give
        // "a\nb\n".
        if (i > selectionFirst())
            out += QLatin1Char('\n');
        out += line(i);
    }
    return out;
}

void MessageLog::copy() const {
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

QMenu *MessageLog::createContextMenu(QWidget *parent) {
    auto *menu = new QMenu(parent);
    QAction *copyAction = menu->addAction(QStringLiteral("Copy"), this, &MessageLog::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    // The enabled states are taken once, when the menu is built, so a menu should be made afresh
    // for each use.
    copyAction->setEnabled(hasSelection());
    QAction *allAction =
        menu->addAction(QStringLiteral("Select All"), this, &MessageLog::selectAll);
    allAction->setShortcut(QKeySequence::SelectAll);
    allAction->setEnabled(lineCount() > 0);
    menu->addSeparator();
    // The action belongs to the log, not the menu, and outlives it.
    menu->addAction(saveAction_);
    return menu;
}

bool MessageLog::saveTo(const QString &path, QString *error) const {
    // QSaveFile writes to a temporary file and puts it in place at commit(), so an existing file
    // at path stays as it was if anything fails.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    std::string chunk;
    for (size_t i = 0; i < store_.size(); ++i) {
        logtext::AppendWindowText(chunk, store_.line(i));
        chunk += '\n';
        // Lines are gathered into chunks of about 1 MiB to keep the number of writes low; the
        // second condition flushes the rest after the last line. An empty log skips the loop and
        // saves an empty file.
        if (chunk.size() >= (size_t(1) << 20) || i + 1 == store_.size()) {
            if (file.write(chunk.data(), static_cast<qint64>(chunk.size())) !=
                static_cast<qint64>(chunk.size()))
                break;
            chunk.clear();
        }
    }
    // QSaveFile remembers a failed write, so leaving the loop early ends up in this error branch
    // too.
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

void MessageLog::saveWithDialog() {
    QFileDialog dialog(window(), QStringLiteral("Save Log"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(
        {QStringLiteral("Log files (*.log *.txt)"), QStringLiteral("All files (*)")});
    dialog.setDefaultSuffix(QStringLiteral("log"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    QString error;
    if (!saveTo(path, &error))
        ShowErrorBox(QStringLiteral("Could not save the log to %1: %2").arg(path, error));
}

int MessageLog::lineHeight() const {
    // The height is used as a divisor, so it must not be 0.
    return std::max(1, fontMetrics().height());
}

int MessageLog::visibleLines() const {
    // Counts whole lines only: a viewport 100 pixels high with lines of 16 gives 6, though part of
    // a seventh is in sight.
    return std::max(1, viewport()->height() / lineHeight());
}

qsizetype MessageLog::firstVisibleLine() {
    syncView();
    return verticalScrollBar()->value();
}

qsizetype MessageLog::lineAt(const QPoint &pos) {
    syncView();
    // Division rounds towards zero, so without this check a point at y = -5 would hit the first
    // visible row.
    if (pos.y() < 0)
        return -1;
    const qsizetype row = verticalScrollBar()->value() + pos.y() / lineHeight();
    return row < lineCount() ? row : -1;
}

QRect MessageLog::lineRect(qsizetype index) {
    syncView();
    const qsizetype offset = index - verticalScrollBar()->value();
    // An offset equal to visibleLines() is still accepted, as it is the row that may be partly cut
    // off at the bottom edge.
    if (index < 0 || index >= lineCount() || offset < 0 || offset > visibleLines())
        return {};
    return QRect(0, static_cast<int>(offset) * lineHeight(), viewport()->width(), lineHeight());
}

void MessageLog::scheduleSync() {
    // A timer already running covers later appends as well, so a burst of them costs one sync.
    if (!syncTimer_.isActive())
        syncTimer_.start();
}

void MessageLog::syncView() {
    syncTimer_.stop();
    // Showing or hiding a scroll bar resizes the viewport, which syncs again from within.
    const bool outer = !syncing_;
    // Calls can nest, and only the outermost one may drop the flag at the end. Otherwise the rest
    // of the outer call would change the scroll bar unguarded and could switch following off.
    syncing_ = true;
    const int visible = visibleLines();
    // The last position shows the final lines as a full page: 100 lines with 6 visible give a
    // range of 0 to 94.
    const qsizetype maxFirst = std::max<qsizetype>(0, lineCount() - visible);
    QScrollBar *v = verticalScrollBar();
    v->setRange(0, static_cast<int>(std::min<qsizetype>(maxFirst, INT_MAX)));
    v->setPageStep(visible);
    v->setSingleStep(1);
    // Needs the new range, since setValue() cuts its argument to the range in force.
    if (follow_)
        v->setValue(v->maximum());
    // The widest line is estimated from its byte count, which never underestimates the width of
    // text in this font by much and costs nothing per line.
    QScrollBar *h = horizontalScrollBar();
    const qint64 width = qint64(store_.longestLineBytes()) * fontMetrics().averageCharWidth() + 8;
    // A longest line of 200 bytes at 7 pixels each makes the width 1408, so a viewport of 1000
    // pixels gets a range up to 408. The product is 64-bit and is clamped before it is narrowed to
    // int.
    h->setRange(0,
                static_cast<int>(std::clamp<qint64>(width - viewport()->width(), 0, INT_MAX / 2)));
    h->setPageStep(viewport()->width());
    h->setSingleStep(std::max(1, fontMetrics().averageCharWidth() * 4));
    syncing_ = !outer;
    // A nested call may have announced the new lines and moved syncedCount_ on already; the outer
    // call then finds nothing left to report.
    if (store_.size() > syncedCount_)
        notifyAccessibility(syncedCount_);
    syncedCount_ = store_.size();
    viewport()->update();
}

void MessageLog::notifyAccessibility(size_t firstNew) {
    (void)firstNew;
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent event(this, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
}

void MessageLog::paintEvent(QPaintEvent *) {
    QPainter painter(viewport());
    const int lh = lineHeight();
    const int ascent = fontMetrics().ascent();
    const int x = 3 - horizontalScrollBar()->value();
    const qsizetype first = verticalScrollBar()->value();
    // Takes in one row beyond the whole ones, for the strip at the bottom edge. For an empty log
    // this is -1 and the loop does not run.
    const qsizetype last = std::min(lineCount() - 1, first + visibleLines());
    const QPalette &pal = palette();
    const bool active = hasFocus();
    for (qsizetype i = first; i <= last; ++i) {
        const int y = static_cast<int>(i - first) * lh;
        if (isLineSelected(i)) {
            painter.fillRect(
                0, y, viewport()->width(), lh,
                pal.brush(active ? QPalette::Active : QPalette::Inactive, QPalette::Highlight));
            painter.setPen(pal.color(active ? QPalette::Active : QPalette::Inactive,
                                     QPalette::HighlightedText));
        } else {
            painter.setPen(
                pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
        }
        // drawText() places the baseline, so the ascent is added to the top of the row.
        painter.drawText(x, y + ascent, displayText(store_.line(static_cast<size_t>(i))));
    }
}

void MessageLog::resizeEvent(QResizeEvent *event) {
    QAbstractScrollArea::resizeEvent(event);
    // A new height changes how many lines fit, and with it the last scroll position.
    syncView();
}

void MessageLog::changeEvent(QEvent *event) {
    QAbstractScrollArea::changeEvent(event);
    // Line height and character width both come from the font, so the ranges must be computed
    // again.
    if (event->type() == QEvent::FontChange)
        syncView();
}

void MessageLog::scrollContentsBy(int, int) {
    // Repaints rather than shifting pixels; the deltas are not needed because paintEvent() reads
    // the scroll bars.
    viewport()->update();
}

// The anchor stays put while the cursor moves: a press on row 3 and a shift-click on 7 select 3 to
// 7, and a further shift-click on 1 selects 1 to 3.
void MessageLog::extendSelectionTo(qsizetype index) {
    if (!hasSelection())
        selectLines(index, index);
    else
        selectLines(selAnchor_, index);
}

void MessageLog::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    qsizetype row = lineAt(event->position().toPoint());
    // A press below the last line takes the last line; in an empty log the row remains -1 and the
    // press is dropped.
    if (row < 0)
        row = lineCount() - 1;
    if (row < 0)
        return;
    if (event->modifiers() & Qt::ShiftModifier)
        extendSelectionTo(row);
    else
        selectLines(row, row);
}

void MessageLog::mouseMoveEvent(QMouseEvent *event) {
    // A selection implies at least one line, because clear() resets it, so the clamp below has a
    // valid upper bound.
    if (!(event->buttons() & Qt::LeftButton) || !hasSelection())
        return;
    const int y = event->position().toPoint().y();
    QScrollBar *v = verticalScrollBar();
    // Each move event outside the viewport scrolls by one line, and the row is worked out
    // afterwards from the new position. With lines of 16 pixels, a viewport of 100 and first row
    // 10, a move at y = 130 scrolls to 11; y is then clamped to 99, which gives row 11 + 6 = 17.
    if (y < 0)
        v->triggerAction(QAbstractSlider::SliderSingleStepSub);
    else if (y >= viewport()->height())
        v->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    const qsizetype row = std::clamp<qsizetype>(
        v->value() + std::clamp(y, 0, viewport()->height() - 1) / lineHeight(), 0, lineCount() - 1);
    extendSelectionTo(row);
}

void MessageLog::mouseReleaseEvent(QMouseEvent *event) {
    event->accept();
}

void MessageLog::keyPressEvent(QKeyEvent *event) {
    if (event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    QScrollBar *v = verticalScrollBar();
    if (event == QKeySequence::MoveToStartOfDocument) {
        v->setValue(v->minimum());
        return;
    }
    if (event == QKeySequence::MoveToEndOfDocument) {
        // Moving to the maximum also resumes following, through the valueChanged handler set up in
        // the constructor.
        v->setValue(v->maximum());
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void MessageLog::contextMenuEvent(QContextMenuEvent *event) {
    QMenu *menu = createContextMenu(this);
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}
