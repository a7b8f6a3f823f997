// The message log: an append-only list of lines that stays small and fast however long it grows.
// The lines live in a LineStore; the view draws only the lines in sight, all of one height, and
// folds any number of appends into one repaint.
#pragma once

#include "protocol/linestore.h"

#include <QAbstractScrollArea>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstddef>
#include <functional>
#include <string_view>

class QAction;
class QMenu;

class MessageLog : public QAbstractScrollArea {
    Q_OBJECT
  public:
    explicit MessageLog(QWidget *parent = nullptr);
    ~MessageLog() override;

    // Appends one line. Control characters are kept and drawn as visible symbols.
    void append(const QString &line);
    void appendUtf8(std::string_view line);
    // Removes every line and the selection.
    void clear();

    qsizetype lineCount() const { return static_cast<qsizetype>(store_.size()); }
    QString line(qsizetype index) const;
    QStringList lines() const;
    // Every line followed by a line break, as a memo's text reads.
    QString text() const;
    const LineStore &store() const { return store_; }
    // Grows by one at every clear, so stale references to lines can be recognised.
    quint64 generation() const { return generation_; }

    // Selection of whole lines, from the anchor (press) to the cursor (shift-click or drag).
    bool hasSelection() const { return selAnchor_ >= 0; }
    qsizetype selectionFirst() const;
    qsizetype selectionLast() const;
    bool isLineSelected(qsizetype index) const;
    void selectLines(qsizetype anchor, qsizetype cursor);
    void selectAll();
    void clearSelection();
    // The selected lines joined by line breaks.
    QString selectedText() const;
    void copy() const;
    // The context menu the view offers: "Copy", "Select All" and "Save Log…".
    QMenu *createContextMenu(QWidget *parent);

    // Writes every line as the view shows it (control characters as their symbols) and a line
    // break after each, in UTF-8, replacing the file at path. False with the reason in error.
    bool saveTo(const QString &path, QString *error) const;
    // "Save Log…" (context menu, Ctrl+S anywhere in the window): a file chosen in the standard
    // file dialog, then saveTo; a failure is shown in the error box.
    void saveWithDialog();
    QAction *saveAction() const { return saveAction_; }

    // Called with every line as it is stored, right after the append (the console's
    // --log-file). An empty function removes it.
    using LineTap = std::function<void(std::string_view utf8)>;
    void setLineTap(LineTap tap) { tap_ = std::move(tap); }

    // View state, brought up to date first.
    qsizetype firstVisibleLine();
    int lineHeight() const;
    // True while the view keeps the newest line in sight.
    bool followsNewest() const { return follow_; }
    // The line under a point of the viewport, or -1 below the last line.
    qsizetype lineAt(const QPoint &viewportPos);
    QRect lineRect(qsizetype index);
    // Applies pending appends to the scroll bars now instead of at the next event loop turn.
    void syncView();

  signals:
    void selectionChanged();

  protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

  private:
    void scheduleSync();
    int visibleLines() const;
    void extendSelectionTo(qsizetype index);
    void notifyAccessibility(size_t firstNew);

    LineStore store_;
    LineTap tap_;
    QAction *saveAction_ = nullptr;
    QTimer syncTimer_;
    qsizetype selAnchor_ = -1;
    qsizetype selCursor_ = -1;
    bool follow_ = true;
    bool syncing_ = false;
    size_t syncedCount_ = 0;
    quint64 generation_ = 0;
};
