/*
 * Presents a MessageLog to Qt's accessibility layer as a list with one item per line. Qt calls the
 * factory for a widget and gets the list object, which makes a line object when a row is asked for
 * and caches its id by row. Line objects hold no text; they read it from the log on each query.
 * The log's generation ties the two together: after a clear, old line objects report themselves
 * invalid and the list drops its cache at the next child() call.
 */
#include "console/messagelogaccessible.h"

#include "console/messagelog.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <algorithm>
#include <climits>
#include <mutex>

namespace {

// One row of the log. It may outlive both the row and the log, so the answers that depend on the
// line check isValid() first.
class MessageLogLineAccessible : public QAccessibleInterface {
  public:
    MessageLogLineAccessible(MessageLog *log, qsizetype row, quint64 generation)
        : log_(log), row_(row), generation_(generation) {}

    bool isValid() const override {
        // log_ becomes null when the log is destroyed. The generation check catches reused rows:
        // an item for row 3 stays invalid after a clear even when the log has more than 3 lines
        // again.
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
        // lineRect() is null for a row out of sight, and in viewport coordinates otherwise,
        // whereas assistive technology expects screen coordinates.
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
        // A row that is scrolled out of sight is still a valid item, just marked offscreen.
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
    // The line objects are registered with QAccessible, so they must be removed there by id.
    ~MessageLogAccessible() override { purge(); }

    int childCount() const override {
        // The interface counts children in int, so rows beyond INT_MAX are not offered.
        return static_cast<int>(std::min<qsizetype>(log()->lineCount(), INT_MAX));
    }
    QAccessibleInterface *child(int index) const override {
        if (index < 0 || index >= childCount())
            return nullptr;
        // Purging deletes the line objects handed out so far, so a pointer from an earlier child()
        // call must not be kept across another one. The check comes before the lookup: once 4096
        // rows are cached, the next call empties the cache, whichever row it asks for.
        if (cacheGeneration_ != log()->generation() || cache_.size() >= kMaxCachedLines) {
            purge();
            cacheGeneration_ = log()->generation();
        }
        auto it = cache_.constFind(index);
        if (it != cache_.constEnd())
            return QAccessible::accessibleInterface(*it);
        auto *item = new MessageLogLineAccessible(log(), index, log()->generation());
        // Registration hands the object over to QAccessible; the id kept here is what finds it
        // again and deletes it.
        cache_.insert(index, QAccessible::registerAccessibleInterface(item));
        return item;
    }
    int indexOfChild(const QAccessibleInterface *child) const override {
        auto *item = dynamic_cast<const MessageLogLineAccessible *>(child);
        // Foreign objects, lines of another log and lines from before a clear all give -1.
        if (!item || item->log() != log() || !item->isValid())
            return -1;
        return static_cast<int>(item->row());
    }
    QAccessibleInterface *childAt(int x, int y) const override {
        // The point arrives in screen coordinates, while lineAt() expects viewport coordinates and
        // answers -1 where there is no line.
        const QPoint p = log()->viewport()->mapFromGlobal(QPoint(x, y));
        const qsizetype row = log()->lineAt(p);
        return row >= 0 && row < INT_MAX ? child(static_cast<int>(row)) : nullptr;
    }
    QString text(QAccessible::Text t) const override {
        QString s = QAccessibleWidget::text(t);
        // A name set on the widget takes precedence over this default.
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
    // Mutable because child() is const in Qt's interface but has to fill the cache.
    mutable QHash<int, QAccessible::Id> cache_;
    mutable quint64 cacheGeneration_ = 0;
};

// Qt offers a class name and an object to the installed factories; a null result leaves the object
// to the others.
QAccessibleInterface *messageLogAccessibleFactory(const QString &className, QObject *object) {
    if (className == QLatin1String("MessageLog") && object && object->isWidgetType())
        return new MessageLogAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

void InstallMessageLogAccessibility() {
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(messageLogAccessibleFactory); });
}
