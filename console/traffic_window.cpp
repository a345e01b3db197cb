#include "traffic_window.h"

#include "hex_converters.h"
#include "session_capture.h"
#include "session_format.h"
#include "traffic_model.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

TrafficWindow::TrafficWindow(SessionRecord& record, QWidget* parent) : QMainWindow(parent, Qt::Window), m_record(record)
{
    setObjectName(QStringLiteral("trafficWindow"));
    setWindowTitle(tr("velmora traffic"));
    m_model = new TrafficModel(record, this);
    m_filter = new TrafficFilter(this);
    m_filter->setSourceModel(m_model);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* bar = new QHBoxLayout;
    auto* filterLabel = new QLabel(tr("&Filter:"), central);
    m_filterText = new QLineEdit(central);
    m_filterText->setObjectName(QStringLiteral("filterText"));
    m_filterText->setPlaceholderText(tr("text the rows contain"));
    m_filterText->setAccessibleName(tr("Filter text"));
    m_filterText->setClearButtonEnabled(true);
    filterLabel->setBuddy(m_filterText);
    m_direction = new QComboBox(central);
    m_direction->setObjectName(QStringLiteral("direction"));
    m_direction->setAccessibleName(tr("Direction shown"));
    m_direction->addItems({tr("All"), tr("Sent"), tr("Received"), tr("Problems only")});
    m_pace = new QCheckBox(tr("&Pace the console log (10 frames/s)"), central);
    m_pace->setObjectName(QStringLiteral("pace"));
    m_pace->setAccessibleName(tr("Pace the console log"));
    m_pace->setChecked(pacedSetting());
    bar->addWidget(filterLabel);
    bar->addWidget(m_filterText, 1);
    bar->addWidget(m_direction);
    bar->addSpacing(12);
    bar->addWidget(m_pace);
    layout->addLayout(bar);

    auto* splitter = new QSplitter(Qt::Vertical, central);
    m_table = new QTableView(splitter);
    m_table->setObjectName(QStringLiteral("trafficTable"));
    m_table->setAccessibleName(tr("Traffic"));
    m_table->setModel(m_filter);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setWordWrap(false);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 6);
    m_table->horizontalHeader()->setStretchLastSection(true);
    const int digit = m_table->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    m_table->setColumnWidth(TrafficModel::TimeColumn, digit * 14);
    m_table->setColumnWidth(TrafficModel::DirectionColumn, digit * 10);
    m_table->setColumnWidth(TrafficModel::LengthColumn, digit * 7);
    m_table->setColumnWidth(TrafficModel::ChecksumColumn, digit * 12);
    m_table->setColumnWidth(TrafficModel::ReplyColumn, digit * 10);
    m_hexDump = new QPlainTextEdit(splitter);
    m_hexDump->setObjectName(QStringLiteral("hexDump"));
    m_hexDump->setAccessibleName(tr("Selected frame in hex"));
    m_hexDump->setReadOnly(true);
    m_hexDump->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_hexDump->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_hexDump->setTabChangesFocus(true);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    layout->addWidget(splitter, 1);
    setCentralWidget(central);

    m_counters = new QLabel(this);
    m_counters->setObjectName(QStringLiteral("counters"));
    m_counters->setAccessibleName(tr("Counters"));
    m_dropped = new QLabel(this);
    m_dropped->setObjectName(QStringLiteral("olderDropped"));
    m_dropped->setAccessibleName(tr("Older events let go"));
    statusBar()->addWidget(m_counters, 1);
    statusBar()->addPermanentWidget(m_dropped);

    setTabOrder(m_filterText, m_direction);
    setTabOrder(m_direction, m_pace);
    setTabOrder(m_pace, m_table);
    setTabOrder(m_table, m_hexDump);

    connect(m_filterText, &QLineEdit::textChanged, m_filter, &TrafficFilter::setText);
    connect(m_direction, &QComboBox::currentIndexChanged, this,
            [this](int index) { m_filter->setDirection(static_cast<TrafficFilter::Direction>(index)); });
    connect(m_pace, &QCheckBox::toggled, this, [this](bool paced) {
        QSettings().setValue(QString::fromLatin1(PACE_SETTING), paced);
        emit pacedChanged(paced);
    });
    connect(m_table->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { showSelectedFrame(); });
    // Scrolled to the bottom the view follows new rows; scrolled up, it stays where the user put it.
    QScrollBar* scroll = m_table->verticalScrollBar();
    connect(scroll, &QScrollBar::valueChanged, this,
            [this, scroll](int value) { m_following = value >= scroll->maximum(); });

    buildMenus();
    m_timer = new QTimer(this);
    m_timer->setInterval(REFRESH_INTERVAL_MS);
    connect(m_timer, &QTimer::timeout, this, &TrafficWindow::refresh);
    m_timer->start();
    resize(900, 520);
    refresh();
}

void TrafficWindow::buildMenus()
{
    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* saveTranscript = file->addAction(tr("Save as &transcript..."), this, &TrafficWindow::saveTranscriptAs);
    saveTranscript->setShortcut(QKeySequence::Save);
    QAction* saveCapture = file->addAction(tr("Save as &capture (pcap)..."), this, &TrafficWindow::saveCaptureAs);
    saveCapture->setShortcut(QKeySequence(tr("Ctrl+Shift+S")));
    file->addSeparator();
    QAction* close = file->addAction(tr("&Close"), this, &QWidget::close);
    close->setShortcut(QKeySequence::Close);

    QMenu* edit = menuBar()->addMenu(tr("&Edit"));
    QAction* copy = edit->addAction(tr("&Copy rows"), this, &TrafficWindow::copySelection);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WindowShortcut);
    QAction* find = edit->addAction(tr("&Find..."), this, [this] {
        m_filterText->setFocus();
        m_filterText->selectAll();
    });
    find->setShortcut(QKeySequence::Find);
    edit->addSeparator();
    edit->addAction(tr("C&lear"), this, &TrafficWindow::clearRecord);
}

bool TrafficWindow::pacedSetting()
{
    return QSettings().value(QString::fromLatin1(PACE_SETTING), true).toBool();
}

void TrafficWindow::refresh()
{
    const bool follow = m_following;
    const int added = m_model->refresh();
    if (added > 0 && follow)
        m_table->scrollToBottom();
    updateStatus();
}

void TrafficWindow::updateStatus()
{
    const SessionStats stats = m_record.stats();
    QString text = tr("Sent %1 frames (%2 bytes) · received %3 frames (%4 bytes) · dropped %5 frames · "
                      "discarded %6 bytes")
                       .arg(stats.framesSent)
                       .arg(stats.bytesSent)
                       .arg(stats.framesReceived)
                       .arg(stats.bytesReceived)
                       .arg(stats.framesDropped)
                       .arg(stats.bytesDiscarded);
    if (stats.medianReplyMicroseconds)
        text += tr(" · reply median %1 ms, worst %2 ms")
                    .arg(*stats.medianReplyMicroseconds / 1000.0, 0, 'f', 1)
                    .arg(*stats.worstReplyMicroseconds / 1000.0, 0, 'f', 1);
    m_counters->setText(text);
    const std::uint64_t dropped = m_record.droppedCount();
    m_dropped->setText(
        dropped == 0 ? QString()
                     : tr("%1 older events let go (the newest %2 are kept)").arg(dropped).arg(m_record.capacity()));
}

void TrafficWindow::showSelectedFrame()
{
    const QModelIndex current = m_filter->mapToSource(m_table->currentIndex());
    QString dump;
    if (current.isValid()) {
        m_record.read(m_model->sequenceAt(current.row()), [&dump](const SessionEvent& event) {
            if (event.isFrame())
                dump = QString::fromStdString(HexDumpBlock(event.bytes()));
        });
    }
    m_hexDump->setPlainText(dump);
}

QString TrafficWindow::selectedTranscript() const
{
    QList<int> rows;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        rows.append(m_filter->mapToSource(index).row());
    std::sort(rows.begin(), rows.end());
    QString text;
    for (int row : rows) {
        m_record.read(m_model->sequenceAt(row), [&text](const SessionEvent& event) {
            text += QString::fromStdString(FormatTranscriptLine(event, false)) + QLatin1Char('\n');
        });
    }
    return text;
}

void TrafficWindow::copySelection()
{
    QApplication::clipboard()->setText(selectedTranscript());
}

void TrafficWindow::clearRecord()
{
    m_model->clear();
    m_hexDump->clear();
    updateStatus();
}

bool TrafficWindow::saveTranscript(const QString& path, QString* error) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = file.errorString();
        return false;
    }
    TranscriptDater dater;
    for (const SessionEvent& event : m_record.events()) {
        std::string line;
        if (auto date = dater.lineBefore(event.time.wallMicroseconds))
            line = *date + '\n';
        line += FormatTranscriptLine(event, false) + '\n';
        if (file.write(line.data(), static_cast<qint64>(line.size())) != static_cast<qint64>(line.size())) {
            *error = file.errorString();
            return false;
        }
    }
    // Writes are buffered: a full disk shows only when the buffer goes out.
    if (!file.flush()) {
        *error = file.errorString();
        return false;
    }
    file.close();
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return false;
    }
    return true;
}

bool TrafficWindow::saveCapture(const QString& path, QString* error) const
{
    std::string message;
    if (!WriteCapture(path.toStdString(), m_record.events(), &message)) {
        *error = QString::fromStdString(message);
        return false;
    }
    return true;
}

void TrafficWindow::saveTranscriptAs()
{
    const QString path = QFileDialog::getSaveFileName(this, tr("Save as transcript"), QStringLiteral("velmora.txt"),
                                                      tr("Transcripts (*.txt)"));
    QString error;
    if (!path.isEmpty() && !saveTranscript(path, &error))
        QMessageBox::warning(this, windowTitle(), tr("Cannot save %1: %2").arg(path, error));
}

void TrafficWindow::saveCaptureAs()
{
    const QString path = QFileDialog::getSaveFileName(this, tr("Save as capture"), QStringLiteral("velmora.pcap"),
                                                      tr("Packet captures (*.pcap)"));
    QString error;
    if (!path.isEmpty() && !saveCapture(path, &error))
        QMessageBox::warning(this, windowTitle(), tr("Cannot save %1: %2").arg(path, error));
}
