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
        case EventKind::FrameSent:
        case EventKind::BytesSent: return tr("sent");
        case EventKind::FrameReceived: return tr("received");
        case EventKind::FrameDropped:
        case EventKind::BytesDiscarded: return tr("dropped");
        default: return tr("event");
        }
    case LengthColumn:
        if (event.isFrame())
            return static_cast<qulonglong>(event.payload().size());
        if (event.kind == EventKind::BytesDiscarded || event.kind == EventKind::BytesSent)
            return static_cast<qulonglong>(event.bytes().size());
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
        return summary(event);
    default: return {};
    }
}

QString TrafficModel::failureText(const LinkFailure& failure)
{
    QString text;
    switch (failure.error) {
    case LinkError::None: return tr("no failure");
    case LinkError::BadAddress: text = tr("not an IPv4 address"); break;
    case LinkError::NameNotResolved: text = tr("name not resolved"); break;
    case LinkError::Refused: text = tr("connection refused"); break;
    case LinkError::TimedOut:
        text = failure.milliseconds > 0 ? tr("timed out after %1 ms").arg(failure.milliseconds) : tr("timed out");
        break;
    case LinkError::NetworkUnreachable: text = tr("network unreachable"); break;
    case LinkError::HostUnreachable: text = tr("host unreachable"); break;
    case LinkError::Reset: text = tr("connection reset by the device"); break;
    case LinkError::Closed: text = tr("connection closed by the device"); break;
    case LinkError::Cancelled: text = tr("cancelled"); break;
    case LinkError::NotConnected: text = tr("not connected"); break;
    case LinkError::SystemError: text = tr("system error"); break;
    }
    if (failure.systemError != 0)
        text += tr(" (errno %1)").arg(failure.systemError);
    if (failure.bytesToSend > 0)
        text += tr("; %1 of %2 bytes sent")
                    .arg(static_cast<qulonglong>(failure.bytesSent))
                    .arg(static_cast<qulonglong>(failure.bytesToSend));
    return text;
}

QString TrafficModel::summary(const SessionEvent& event)
{
    // The record's own sentences (EventSummary), in the window's language; transcripts and copied rows
    // keep the record's English, which tools read.
    const auto quoted = [](std::string_view text) {
        return QString::fromStdString(
            PrintableText(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    };
    const auto frame = [&event] {
        return QStringLiteral("%1 \"%2\"")
            .arg(event.payload().size())
            .arg(QString::fromStdString(PrintableText(event.payload())));
    };
    const auto because = [&event] { return event.failure ? tr(": %1").arg(failureText(event.failure)) : QString(); };
    switch (event.kind) {
    case EventKind::ConnectAttempt: return tr("connecting to %1").arg(quoted(event.text()));
    case EventKind::Connected: return tr("connected to %1").arg(quoted(event.text()));
    case EventKind::ConnectFailed: return tr("cannot connect to %1").arg(quoted(event.text())) + because();
    case EventKind::FrameSent:
    case EventKind::FrameReceived: return frame();
    case EventKind::SendFailed: return tr("sending failed: %1").arg(frame()) + because();
    case EventKind::FrameDropped:
        return tr("dropped frame of %1 bytes: bad checksum: frame says 0x%2, payload sums to 0x%3")
            .arg(event.payload().size())
            .arg(hex32(event.receivedChecksum), hex32(event.computedChecksum));
    case EventKind::BytesDiscarded:
        return tr("discarded %1 bytes: %2").arg(static_cast<qulonglong>(event.count)).arg(reasonText(event.reason));
    case EventKind::BytesSent:
        if (event.failure)
            return tr("raw bytes not all sent: %1 of %2")
                       .arg(static_cast<qulonglong>(event.failure.bytesSent))
                       .arg(event.bytes().size()) +
                   because();
        return tr("raw bytes sent: %1").arg(event.bytes().size());
    case EventKind::UrgentData: return tr("urgent data from the device (read and dropped)");
    case EventKind::DeviceClosed:
        if (!event.failure || event.failure.error == LinkError::Closed)
            return tr("connection closed by the device");
        return tr("connection ended: %1").arg(failureText(event.failure));
    case EventKind::ConnectionStopped: return tr("connection stopped");
    case EventKind::Note: return quoted(event.text());
    }
    return {};
}

QString TrafficModel::reasonText(DiscardReason reason)
{
    switch (reason) {
    case DiscardReason::WrongMagic: return tr("no frame magic where a frame must start");
    case DiscardReason::BadLength: return tr("length field out of range");
    case DiscardReason::BadChecksum: return tr("bad checksum, and a frame magic inside the length it claims");
    case DiscardReason::Truncated: return tr("the connection ended inside a frame");
    }
    return {};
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
