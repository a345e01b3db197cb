/*
 * Presents a session record as a table without copying its events: the model keeps only the range
 * of sequence numbers its views know about, and reads the record for each cell. refresh() compares
 * that range with the record's and announces the difference as removed and added rows, so changes
 * in the record show only after it is called. The filter reads the same events through the model
 * to decide which rows stay visible.
 */
#include "traffic_model.h"

#include "traffic_rows.h"

#include <QBrush>
#include <QColor>

TrafficModel::TrafficModel(SessionRecord& record, QObject* parent) : QAbstractTableModel(parent), m_record(record)
{
    // Starts with no rows; the first refresh() adds the events the record already holds.
    m_first = m_end = record.firstSequence();
}

int TrafficModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_end - m_first);
}

int TrafficModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TrafficModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount)
        return {};
    return QString::fromStdString(TrafficColumnTitle(static_cast<TrafficColumn>(section)));
}

bool TrafficModel::isProblem(const SessionEvent& event)
{
    return IsProblemEvent(event);
}

QVariant TrafficModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    // A view asks for a dozen roles a cell each time it paints; the record (whose lock the receive
    // thread takes for every frame) is read only for the roles there is something to say for.
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
    case Qt::ForegroundRole:
    case KindRole:
    case ProblemRole:
    case SequenceRole: break;
    default: return {};
    }
    // Stays an invalid QVariant, which views treat as nothing to show, unless the callback sets
    // it.
    QVariant value;
    m_record.read(sequenceAt(index.row()), [&](const SessionEvent& event) {
        switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole: value = cell(event, index.column()); break;
        case Qt::ForegroundRole:
            if (isProblem(event))
                value = QBrush(QColor(0xB0, 0x20, 0x20));
            break;
        case KindRole: value = static_cast<int>(event.kind); break;
        case ProblemRole: value = isProblem(event); break;
        case SequenceRole: value = static_cast<qulonglong>(event.sequence); break;
        default: break;
        }
    });
    return value;
}

QVariant TrafficModel::cell(const SessionEvent& event, int column) const
{
    return QString::fromStdString(TrafficCell(event, static_cast<TrafficColumn>(column)));
}

QString TrafficModel::failureText(const LinkFailure& failure)
{
    return QString::fromStdString(LinkFailureText(failure));
}

QString TrafficModel::summary(const SessionEvent& event)
{
    return QString::fromStdString(TrafficSummary(event));
}

int TrafficModel::refresh()
{
    // Both bounds are read once, so events that arrive during this call wait for the next one.
    const std::uint64_t first = m_record.firstSequence();
    const std::uint64_t end = m_record.endSequence();
    // Rows of events the ring let go (or a clear removed) leave from the top, in one removal.
    const std::uint64_t keptFrom = std::min(first, m_end);
    // With rows for 10 to 19 and a record now starting at 14, rows 0 to 3 go. If it starts at 30,
    // the minimum limits the removal to the ten rows there are.
    if (keptFrom > m_first) {
        beginRemoveRows({}, 0, static_cast<int>(keptFrom - m_first) - 1);
        m_first = keptFrom;
        endRemoveRows();
    }
    // An empty table jumps to the record's start; otherwise the count below would include events
    // already gone.
    if (m_first == m_end)
        m_first = m_end = first;
    // The newest row may be a run of discarded bytes that has grown since.
    if (m_end > m_first)
        emit dataChanged(index(rowCount() - 1, 0), index(rowCount() - 1, ColumnCount - 1));
    if (end <= m_end)
        return 0;
    // The end moves between the begin and end calls, as Qt requires: 3 events after 12 rows become
    // rows 12 to 14.
    const int added = static_cast<int>(end - m_end);
    beginInsertRows({}, rowCount(), rowCount() + added - 1);
    m_end = end;
    endInsertRows();
    return added;
}

void TrafficModel::clear()
{
    // The record is emptied first, so that refresh() finds the rows gone and tells the views.
    m_record.clear();
    refresh();
}

void TrafficFilter::setText(const QString& text)
{
    m_text = text;
    invalidateFilter();
}

void TrafficFilter::setDirection(Direction direction)
{
    m_direction = direction;
    invalidateFilter();
}

bool TrafficFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const
{
    if (m_text.isEmpty() && m_direction == Direction::All)
        return true; // the common case, without reading the record
    // The cast is unchecked: the source model must be a TrafficModel.
    const auto* source = static_cast<const TrafficModel*>(sourceModel());
    // A row whose event is not read stays hidden.
    bool shown = false;
    // Direction is cast by value below, so its enumerators must match those of TrafficDirection.
    const std::string filter = m_text.toStdString();
    source->record().read(source->sequenceAt(sourceRow), [&](const SessionEvent& event) {
        shown = TrafficRowShown(event, static_cast<TrafficDirection>(m_direction), filter);
    });
    return shown;
}
