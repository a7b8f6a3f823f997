#include "messagelog.h"

#include "logtext.h"
#include "vcl.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QHash>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QSaveFile>
#include <QScrollBar>
#include <algorithm>
#include <cstring>
#include <mutex>

// ---- LineStore ----

void LineStore::append(std::string_view utf8) {
    static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    std::string cut;
    if (utf8.size() > kMaxLineBytes) {
        size_t keep = kMaxLineBytes - kEllipsis.size();
        while (keep > 0 && (static_cast<unsigned char>(utf8[keep]) & 0xC0) == 0x80)
            --keep; // do not split a multi-byte character
        cut.assign(utf8.substr(0, keep));
        cut += kEllipsis;
        utf8 = cut;
    }
    const size_t n = utf8.size();
    if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < n) {
        Chunk chunk;
        chunk.capacity = static_cast<uint32_t>(std::max(kChunkBytes, n));
        chunk.data = std::make_unique_for_overwrite<char[]>(chunk.capacity);
        chunks_.push_back(std::move(chunk));
    }
    Chunk &chunk = chunks_.back();
    if (n)
        std::memcpy(chunk.data.get() + chunk.used, utf8.data(), n);
    if (count_ % kIndexBlockLines == 0)
        index_.push_back(std::make_unique_for_overwrite<uint64_t[]>(kIndexBlockLines));
    index_.back()[count_ % kIndexBlockLines] = (uint64_t(chunks_.size() - 1) << 32) | chunk.used;
    chunk.used += static_cast<uint32_t>(n);
    ++count_;
    longest_ = std::max(longest_, n);
}

void LineStore::clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    index_.clear();
    index_.shrink_to_fit();
    count_ = 0;
    longest_ = 0;
}

std::string_view LineStore::line(size_t index) const {
    if (index >= count_)
        return {};
    const uint64_t e = entry(index);
    const size_t chunk = e >> 32;
    const uint32_t begin = static_cast<uint32_t>(e);
    uint32_t end = chunks_[chunk].used;
    if (index + 1 < count_) {
        const uint64_t next = entry(index + 1);
        if ((next >> 32) == chunk)
            end = static_cast<uint32_t>(next);
    }
    return {chunks_[chunk].data.get() + begin, end - begin};
}

size_t LineStore::allocatedBytes() const {
    size_t bytes = chunks_.capacity() * sizeof(Chunk) + index_.capacity() * sizeof(index_[0]);
    for (const Chunk &c : chunks_)
        bytes += c.capacity;
    bytes += index_.size() * kIndexBlockLines * sizeof(uint64_t);
    return bytes;
}

// ---- Accessibility: the log is a list, each line a list item ----

namespace {

QString displayText(std::string_view utf8) {
    const std::string shown = logtext::ShownText(utf8);
    return QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
}

class MessageLogLineAccessible : public QAccessibleInterface {
  public:
    MessageLogLineAccessible(MessageLog *log, qsizetype row, quint64 generation)
        : log_(log), row_(row), generation_(generation) {}

    bool isValid() const override {
        return log_ && log_->generation() == generation_ && row_ < log_->lineCount();
    }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override {
        return log_ && log_->window() ? log_->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface *parent() const override {
        return log_ ? QAccessible::queryAccessibleInterface(log_.data()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *focusChild() const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        if (!isValid())
            return {};
        if (t == QAccessible::Name || t == QAccessible::Value)
            return log_->line(row_);
        return {};
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override {
        if (!isValid())
            return {};
        const QRect r = log_->lineRect(row_);
        if (r.isNull())
            return {};
        return QRect(log_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.selectable = true;
        s.readOnly = true;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.selected = log_->isLineSelected(row_);
        if (log_->lineRect(row_).isNull())
            s.offscreen = true;
        return s;
    }
    qsizetype row() const { return row_; }
    const MessageLog *log() const { return log_.data(); }

  private:
    QPointer<MessageLog> log_;
    qsizetype row_;
    quint64 generation_;
};

class MessageLogAccessible : public QAccessibleWidget {
  public:
    explicit MessageLogAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::List) {}
    ~MessageLogAccessible() override { purge(); }

    int childCount() const override {
        return static_cast<int>(std::min<qsizetype>(log()->lineCount(), INT_MAX));
    }
    QAccessibleInterface *child(int index) const override {
        if (index < 0 || index >= childCount())
            return nullptr;
        if (cacheGeneration_ != log()->generation() || cache_.size() >= kMaxCachedLines) {
            purge();
            cacheGeneration_ = log()->generation();
        }
        auto it = cache_.constFind(index);
        if (it != cache_.constEnd())
            return QAccessible::accessibleInterface(*it);
        auto *item = new MessageLogLineAccessible(log(), index, log()->generation());
        cache_.insert(index, QAccessible::registerAccessibleInterface(item));
        return item;
    }
    int indexOfChild(const QAccessibleInterface *child) const override {
        auto *item = dynamic_cast<const MessageLogLineAccessible *>(child);
        if (!item || item->log() != log() || !item->isValid())
            return -1;
        return static_cast<int>(item->row());
    }
    QAccessibleInterface *childAt(int x, int y) const override {
        const QPoint p = log()->viewport()->mapFromGlobal(QPoint(x, y));
        const qsizetype row = log()->lineAt(p);
        return row >= 0 && row < INT_MAX ? child(static_cast<int>(row)) : nullptr;
    }
    QString text(QAccessible::Text t) const override {
        QString s = QAccessibleWidget::text(t);
        if (s.isEmpty() && t == QAccessible::Name)
            s = QStringLiteral("Message log");
        return s;
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.multiSelectable = true;
        s.extSelectable = true;
        return s;
    }

  private:
    static constexpr qsizetype kMaxCachedLines = 4096;
    MessageLog *log() const { return static_cast<MessageLog *>(widget()); }
    void purge() const {
        for (QAccessible::Id id : std::as_const(cache_))
            QAccessible::deleteAccessibleInterface(id);
        cache_.clear();
    }
    mutable QHash<int, QAccessible::Id> cache_;
    mutable quint64 cacheGeneration_ = 0;
};

QAccessibleInterface *messageLogAccessibleFactory(const QString &className, QObject *object) {
    if (className == QLatin1String("MessageLog") && object && object->isWidgetType())
        return new MessageLogAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

// ---- MessageLog ----

MessageLog::MessageLog(QWidget *parent) : QAbstractScrollArea(parent) {
    static std::once_flag factoryInstalled;
    std::call_once(factoryInstalled,
                   [] { QAccessible::installFactory(messageLogAccessibleFactory); });
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    syncTimer_.setSingleShot(true);
    syncTimer_.setInterval(0);
    connect(&syncTimer_, &QTimer::timeout, this, &MessageLog::syncView);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!syncing_)
            follow_ = value >= verticalScrollBar()->maximum();
    });
    saveAction_ = new QAction(QStringLiteral("Save Log…"), this);
    saveAction_->setShortcut(QKeySequence::Save);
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
    if (tap_)
        tap_(store_.line(store_.size() - 1));
    scheduleSync();
}

void MessageLog::clear() {
    store_.clear();
    ++generation_;
    syncedCount_ = 0;
    const bool hadSelection = hasSelection();
    selAnchor_ = selCursor_ = -1;
    follow_ = true;
    syncView();
    if (hadSelection)
        emit selectionChanged();
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
}

QString MessageLog::line(qsizetype index) const {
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
    if (lineCount() == 0) {
        clearSelection();
        return;
    }
    anchor = std::clamp<qsizetype>(anchor, 0, lineCount() - 1);
    cursor = std::clamp<qsizetype>(cursor, 0, lineCount() - 1);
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
    copyAction->setEnabled(hasSelection());
    QAction *allAction =
        menu->addAction(QStringLiteral("Select All"), this, &MessageLog::selectAll);
    allAction->setShortcut(QKeySequence::SelectAll);
    allAction->setEnabled(lineCount() > 0);
    menu->addSeparator();
    menu->addAction(saveAction_);
    return menu;
}

bool MessageLog::saveTo(const QString &path, QString *error) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    std::string chunk;
    for (size_t i = 0; i < store_.size(); ++i) {
        logtext::AppendShownText(chunk, store_.line(i));
        chunk += '\n';
        if (chunk.size() >= (size_t(1) << 20) || i + 1 == store_.size()) {
            if (file.write(chunk.data(), static_cast<qint64>(chunk.size())) !=
                static_cast<qint64>(chunk.size()))
                break;
            chunk.clear();
        }
    }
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
    return std::max(1, fontMetrics().height());
}

int MessageLog::visibleLines() const {
    return std::max(1, viewport()->height() / lineHeight());
}

qsizetype MessageLog::firstVisibleLine() {
    syncView();
    return verticalScrollBar()->value();
}

qsizetype MessageLog::lineAt(const QPoint &pos) {
    syncView();
    if (pos.y() < 0)
        return -1;
    const qsizetype row = verticalScrollBar()->value() + pos.y() / lineHeight();
    return row < lineCount() ? row : -1;
}

QRect MessageLog::lineRect(qsizetype index) {
    syncView();
    const qsizetype offset = index - verticalScrollBar()->value();
    if (index < 0 || index >= lineCount() || offset < 0 || offset > visibleLines())
        return {};
    return QRect(0, static_cast<int>(offset) * lineHeight(), viewport()->width(), lineHeight());
}

void MessageLog::scheduleSync() {
    if (!syncTimer_.isActive())
        syncTimer_.start();
}

void MessageLog::syncView() {
    syncTimer_.stop();
    // Showing or hiding a scroll bar resizes the viewport, which syncs again from within.
    const bool outer = !syncing_;
    syncing_ = true;
    const int visible = visibleLines();
    const qsizetype maxFirst = std::max<qsizetype>(0, lineCount() - visible);
    QScrollBar *v = verticalScrollBar();
    v->setRange(0, static_cast<int>(std::min<qsizetype>(maxFirst, INT_MAX)));
    v->setPageStep(visible);
    v->setSingleStep(1);
    if (follow_)
        v->setValue(v->maximum());
    // The widest line is estimated from its byte count, which never underestimates the width of
    // text in this font by much and costs nothing per line.
    QScrollBar *h = horizontalScrollBar();
    const qint64 width = qint64(store_.longestLineBytes()) * fontMetrics().averageCharWidth() + 8;
    h->setRange(0,
                static_cast<int>(std::clamp<qint64>(width - viewport()->width(), 0, INT_MAX / 2)));
    h->setPageStep(viewport()->width());
    h->setSingleStep(std::max(1, fontMetrics().averageCharWidth() * 4));
    syncing_ = !outer;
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
        painter.drawText(x, y + ascent, displayText(store_.line(static_cast<size_t>(i))));
    }
}

void MessageLog::resizeEvent(QResizeEvent *event) {
    QAbstractScrollArea::resizeEvent(event);
    syncView();
}

void MessageLog::changeEvent(QEvent *event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        syncView();
}

void MessageLog::scrollContentsBy(int, int) {
    viewport()->update();
}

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
    if (!(event->buttons() & Qt::LeftButton) || !hasSelection())
        return;
    const int y = event->position().toPoint().y();
    QScrollBar *v = verticalScrollBar();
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
        v->setValue(v->maximum());
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void MessageLog::contextMenuEvent(QContextMenuEvent *event) {
    QMenu *menu = createContextMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}
