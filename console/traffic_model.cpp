#include "traffic_model.h"

#include "frame_text.h"
#include "session_format.h"

#include <QBrush>
#include <QColor>
#include <QFont>

namespace {

QString hex32(std::uint32_t value)
{
    return QString::number(value, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

} // namespace

TrafficModel::TrafficModel(SessionRecord& record, QObject* parent) : QAbstractTableModel(parent), m_record(record)
{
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
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case TimeColumn: return tr("Time");
    case DirectionColumn: return tr("Direction");
    case LengthColumn: return tr("Length");
    case ChecksumColumn: return tr("Checksum");
    case ReplyColumn: return tr("Reply (ms)");
    case TextColumn: return tr("Text");
    default: return {};
    }
}

bool TrafficModel::isProblem(EventKind kind)
{
    switch (kind) {
    case EventKind::FrameDropped:
    case EventKind::BytesDiscarded:
    case EventKind::SendFailed:
    case EventKind::ConnectFailed:
    case EventKind::UrgentData:
    case EventKind::DeviceClosed: return true;
    default: return false;
    }
}

QVariant TrafficModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    QVariant value;
    m_record.read(sequenceAt(index.row()), [&](const SessionEvent& event) {
        switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole: value = cell(event, index.column()); break;
        case Qt::ForegroundRole:
            if (isProblem(event.kind))
                value = QBrush(QColor(0xB0, 0x20, 0x20));
            break;
        case KindRole: value = static_cast<int>(event.kind); break;
        case ProblemRole: value = isProblem(event.kind); break;
        case SequenceRole: value = static_cast<qulonglong>(event.sequence); break;
        default: break;
        }
    });
    return value;
}

QVariant TrafficModel::cell(const SessionEvent& event, int column) const
{
    switch (column) {
    case TimeColumn: return QString::fromStdString(FormatClock(event.time.wallMicroseconds));
    case DirectionColumn:
        switch (event.kind) {
        case EventKind::FrameSent: return tr("sent");
        case EventKind::FrameReceived: return tr("received");
        case EventKind::FrameDropped:
        case EventKind::BytesDiscarded: return tr("dropped");
        default: return tr("event");
        }
    case LengthColumn:
        if (event.isFrame())
            return static_cast<qulonglong>(event.payload().size());
        if (event.kind == EventKind::BytesDiscarded)
            return static_cast<qulonglong>(event.count);
        return {};
    case ChecksumColumn:
        if (event.kind == EventKind::FrameDropped)
            return tr("bad: frame says 0x%1, payload sums to 0x%2")
                .arg(hex32(event.receivedChecksum), hex32(event.computedChecksum));
        if (event.isFrame())
            return tr("good");
        return {};
    case ReplyColumn:
        if (event.replyMicroseconds >= 0)
            return QString::number(event.replyMicroseconds / 1000.0, 'f', 1);
        return {};
    case TextColumn:
        if (event.isFrame() && event.kind != EventKind::SendFailed)
            return QString::fromStdString(PrintableText(event.payload()));
        return QString::fromStdString(EventSummary(event));
    default: return {};
    }
}

int TrafficModel::refresh()
{
    const std::uint64_t first = m_record.firstSequence();
    const std::uint64_t end = m_record.endSequence();
    // Rows of events the ring let go (or a clear removed) leave from the top, in one removal.
    const std::uint64_t keptFrom = std::min(first, m_end);
    if (keptFrom > m_first) {
        beginRemoveRows({}, 0, static_cast<int>(keptFrom - m_first) - 1);
        m_first = keptFrom;
        endRemoveRows();
    }
    if (m_first == m_end)
        m_first = m_end = first;
    // The newest row may be a run of discarded bytes that has grown since.
    if (m_end > m_first)
        emit dataChanged(index(rowCount() - 1, 0), index(rowCount() - 1, ColumnCount - 1));
    if (end <= m_end)
        return 0;
    const int added = static_cast<int>(end - m_end);
    beginInsertRows({}, rowCount(), rowCount() + added - 1);
    m_end = end;
    endInsertRows();
    return added;
}

void TrafficModel::clear()
{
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

bool TrafficFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    if (m_text.isEmpty() && m_direction == Direction::All)
        return true; // the common case, without reading the record
    const QModelIndex row = sourceModel()->index(sourceRow, TrafficModel::TextColumn, sourceParent);
    const auto kind = static_cast<EventKind>(row.data(TrafficModel::KindRole).toInt());
    switch (m_direction) {
    case Direction::All: break;
    case Direction::Sent:
        if (kind != EventKind::FrameSent)
            return false;
        break;
    case Direction::Received:
        if (kind != EventKind::FrameReceived)
            return false;
        break;
    case Direction::Problems:
        if (!TrafficModel::isProblem(kind))
            return false;
        break;
    }
    return m_text.isEmpty() || row.data().toString().contains(m_text, Qt::CaseInsensitive);
}
