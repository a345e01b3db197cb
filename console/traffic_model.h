#pragma once

#include "session_record.h"

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>

// The session record as a table, one row per event, for the traffic window; what each cell says comes
// from the shared traffic rows (traffic_rows.h). The model holds no events of
// its own: it knows which numbers are on show and reads each cell from the record. refresh() takes in
// what the record gained since the last call in one insertion, and lets go in one removal what the
// record's ring dropped, so a fast device costs the view one update per refresh, not one per frame.
class TrafficModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { TimeColumn, DirectionColumn, LengthColumn, ChecksumColumn, ReplyColumn, TextColumn, ColumnCount };
    enum Role { KindRole = Qt::UserRole + 1, ProblemRole, SequenceRole };

    explicit TrafficModel(SessionRecord& record, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Brings the rows up to date with the record; returns how many rows were added.
    int refresh();
    // Empties the record and the table.
    void clear();

    SessionRecord& record() const { return m_record; }
    std::uint64_t sequenceAt(int row) const { return m_first + static_cast<std::uint64_t>(row); }

    // The shared wording of the rows (traffic_rows.h), as Qt strings.
    static bool isProblem(const SessionEvent& event);
    static QString summary(const SessionEvent& event);
    static QString failureText(const LinkFailure& failure);

private:
    QVariant cell(const SessionEvent& event, int column) const;

    SessionRecord& m_record;
    std::uint64_t m_first = 0;
    std::uint64_t m_end = 0;
};

// The traffic window's filter: rows whose text contains a string, of one direction or only problems.
class TrafficFilter : public QSortFilterProxyModel {
    Q_OBJECT

public:
    enum class Direction { All, Sent, Received, Problems };

    using QSortFilterProxyModel::QSortFilterProxyModel;
    void setText(const QString& text);
    void setDirection(Direction direction);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QString m_text;
    Direction m_direction = Direction::All;
};
