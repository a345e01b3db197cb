#include "traffic_window.h"

#include "console_strings.h"
#include "plot_window.h"
#include "session_format.h"
#include "traffic_model.h"
#include "traffic_rows.h"
#include "window_places.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScreen>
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
    setWindowTitle(Ui(UiText::TrafficTitle));
    m_model = new TrafficModel(record, this);
    m_filter = new TrafficFilter(this);
    m_filter->setSourceModel(m_model);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* bar = new QHBoxLayout;
    auto* filterLabel = new QLabel(Ui(UiText::FilterLabel), central);
    m_filterText = new QLineEdit(central);
    m_filterText->setObjectName(QStringLiteral("filterText"));
    m_filterText->setPlaceholderText(Ui(UiText::FilterPlaceholder));
    m_filterText->setAccessibleName(Ui(UiText::FilterName));
    m_filterText->setClearButtonEnabled(true);
    filterLabel->setBuddy(m_filterText);
    m_direction = new QComboBox(central);
    m_direction->setObjectName(QStringLiteral("direction"));
    m_direction->setAccessibleName(Ui(UiText::DirectionName));
    m_direction->addItems(
        {Ui(UiText::ShowAll), Ui(UiText::ShowSent), Ui(UiText::ShowReceived), Ui(UiText::ShowProblems)});
    m_pace = new QCheckBox(Ui(UiText::PaceCheck), central);
    m_pace->setObjectName(QStringLiteral("pace"));
    m_pace->setAccessibleName(Ui(UiText::PaceName));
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
    m_table->setAccessibleName(Ui(UiText::TrafficTableName));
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
    m_hexDump->setAccessibleName(Ui(UiText::HexDumpName));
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
    m_counters->setAccessibleName(Ui(UiText::CountersName));
    m_dropped = new QLabel(this);
    m_dropped->setObjectName(QStringLiteral("olderDropped"));
    m_dropped->setAccessibleName(Ui(UiText::LetGoName));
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
    setAcceptDrops(true);
    // The window looks at the record at most every REFRESH_INTERVAL_MS while events come, and not at all
    // while none do: the first event after a refresh starts the one timer, from the record's thread.
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setInterval(REFRESH_INTERVAL_MS);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_wakePending = false;
        refresh();
    });
    m_listener = m_record.addListener([this](const SessionEvent&) {
        if (!m_wakePending.exchange(true))
            QMetaObject::invokeMethod(m_timer, qOverload<>(&QTimer::start), Qt::QueuedConnection);
    });
    resize(900, 520);
    refresh();
}

TrafficWindow::~TrafficWindow()
{
    stopListening();
    if (m_ownRecord) {
        // The views and models read the record this window owns: they go before it does.
        delete m_plot;
        delete centralWidget();
        delete m_filter;
        delete m_model;
    }
}

void TrafficWindow::adoptRecording(std::unique_ptr<SessionRecord> record, const QString& title)
{
    m_ownRecord = std::move(record);
    setWindowTitle(title);
    setObjectName(QStringLiteral("recordingWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    // A recording is what it was: nothing to clear, no console log to pace.
    m_clear->setEnabled(false);
    m_pace->hide();
    m_badge = new QLabel(Ui(UiText::RecordingBadge), this);
    m_badge->setObjectName(QStringLiteral("recordingBadge"));
    m_badge->setAccessibleName(Ui(UiText::RecordingBadge));
    statusBar()->insertWidget(0, m_badge);
    refresh();
}

TrafficWindow* TrafficWindow::openRecording(const QString& path)
{
    OpenedRecording opened = OpenRecording(QFile::encodeName(path).toStdString());
    TrafficWindow* window = nullptr;
    if (opened.record) {
        SessionRecord& record = *opened.record;
        window = new TrafficWindow(record, parentWidget() != nullptr ? parentWidget() : this);
        window->adoptRecording(std::move(opened.record), QString::fromStdString(opened.title));
        window->m_recordingName = QFileInfo(path).fileName();
        // Beside the window it was opened from when the screen has room there, by the rules every second
        // window follows; otherwise over it, a little down and right, so both stay in sight. The window
        // it came from stays where it is.
        if (const QScreen* screen = this->screen(); screen != nullptr) {
            const QRect available = screen->availableGeometry();
            const QRect from = frameGeometry();
            const ScreenRect opener{from.x(), from.y(), from.width(), from.height()};
            const WindowPlaces places =
                PlaceBeside({available.x(), available.y(), available.width(), available.height()}, opener,
                            window->width(), window->height(), window->width(), window->height() / 2);
            if (places.console == opener)
                window->move(places.window.x, places.window.y);
            else {
                // Kept on the screen: pushed back from its right and bottom edges as far as it must.
                const QPoint step = QPoint(1, 1) * 2 * fontMetrics().height();
                const QPoint at = from.topLeft() + step;
                window->move(std::max(available.x(), std::min(at.x(), available.right() - window->width() + 1)),
                             std::max(available.y(), std::min(at.y(), available.bottom() - window->height() + 1)));
            }
        }
        window->show();
    }
    if (!opened.problem.empty()) {
        auto* box =
            new QMessageBox(QMessageBox::Warning, Ui(UiText::TrafficTitle), QString::fromStdString(opened.problem),
                            QMessageBox::Ok, window != nullptr ? static_cast<QWidget*>(window) : this);
        box->setObjectName(QStringLiteral("recordingProblem"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
    return window;
}

void TrafficWindow::openRecordingAs()
{
    const QString path =
        QFileDialog::getOpenFileName(this, Ui(UiText::OpenRecordingTitle), QString(), Ui(UiText::RecordingFilter));
    if (!path.isEmpty())
        openRecording(path);
}

void TrafficWindow::dragEnterEvent(QDragEnterEvent* event)
{
    const auto urls = event->mimeData()->urls();
    if (std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); }))
        event->acceptProposedAction();
}

void TrafficWindow::dropEvent(QDropEvent* event)
{
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            openRecording(url.toLocalFile());
    event->acceptProposedAction();
}

void TrafficWindow::stopListening()
{
    if (m_listener >= 0)
        m_record.removeListener(m_listener);
    m_listener = -1;
}

void TrafficWindow::buildMenus()
{
    QMenu* file = menuBar()->addMenu(Ui(UiText::FileMenu));
    QAction* open = file->addAction(Ui(UiText::OpenRecordingMenu), this, &TrafficWindow::openRecordingAs);
    open->setObjectName(QStringLiteral("openRecording"));
    open->setShortcut(QKeySequence(Ui(UiText::OpenRecordingShortcut)));
    file->addSeparator();
    QAction* saveTranscript = file->addAction(Ui(UiText::SaveTranscriptMenu), this, &TrafficWindow::saveTranscriptAs);
    saveTranscript->setShortcut(QKeySequence::Save);
    QAction* saveCapture = file->addAction(Ui(UiText::SaveCaptureMenu), this, &TrafficWindow::saveCaptureAs);
    saveCapture->setShortcut(QKeySequence(Ui(UiText::SaveCaptureShortcut)));
    file->addSeparator();
    QAction* close = file->addAction(Ui(UiText::TrafficCloseMenu), this, &QWidget::close);
    close->setShortcut(QKeySequence::Close);

    QMenu* edit = menuBar()->addMenu(Ui(UiText::EditMenu));
    QAction* copy = edit->addAction(Ui(UiText::CopyRowsMenu), this, &TrafficWindow::copySelection);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WindowShortcut);
    QAction* find = edit->addAction(Ui(UiText::FindMenu), this, [this] {
        m_filterText->setFocus();
        m_filterText->selectAll();
    });
    find->setShortcut(QKeySequence::Find);
    edit->addSeparator();
    m_clear = edit->addAction(Ui(UiText::ClearRecordMenu), this, &TrafficWindow::clearRecord);
    m_clear->setObjectName(QStringLiteral("clearRecord"));

    QMenu* view = menuBar()->addMenu(Ui(UiText::ViewMenu));
    QAction* plot = view->addAction(Ui(UiText::PlotMenu), this, &TrafficWindow::showPlot);
    plot->setObjectName(QStringLiteral("showPlot"));
    plot->setShortcut(QKeySequence(Ui(UiText::PlotShortcut)));
}

PlotWindow* TrafficWindow::showPlot()
{
    if (m_plot == nullptr) {
        const QString title =
            showsRecording() ? Ui(UiText::PlotRecordingTitle).arg(m_recordingName) : Ui(UiText::PlotTitle);
        m_plot = new PlotWindow(m_record, title, this);
        connect(m_plot, &PlotWindow::frameChosen, this, [this](std::uint64_t sequence) {
            if (selectFrame(sequence)) {
                show();
                raise();
            }
        });
    }
    m_plot->show();
    m_plot->raise();
    m_plot->activateWindow();
    return m_plot;
}

bool TrafficWindow::selectFrame(std::uint64_t sequence)
{
    // The rows may lag the record by a tick: brought up to date first, so a point just drawn has its row.
    m_seenVersion = UINT64_MAX;
    refresh();
    if (sequence < m_model->sequenceAt(0) || sequence >= m_model->sequenceAt(m_model->rowCount()))
        return false;
    const QModelIndex source = m_model->index(static_cast<int>(sequence - m_model->sequenceAt(0)), 0);
    QModelIndex shown = m_filter->mapFromSource(source);
    if (!shown.isValid()) {
        m_filterText->clear();
        m_direction->setCurrentIndex(0);
        shown = m_filter->mapFromSource(source);
    }
    m_table->setCurrentIndex(shown);
    m_table->selectionModel()->select(shown, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_table->scrollTo(shown, QAbstractItemView::PositionAtCenter);
    return true;
}

bool TrafficWindow::pacedSetting()
{
    // Pacing is on until the user has switched it off once. QSettings without arguments finds its
    // store by the organization and application names, so those must be set before this is called.
    return QSettings().value(QString::fromLatin1(PACE_SETTING), true).toBool();
}

void TrafficWindow::refresh()
{
    ++m_looks;
    // Nothing changed since the last look: no rows, no counters, no painting. The version is read
    // without the record's lock.
    const std::uint64_t version = m_record.version();
    if (version == m_seenVersion)
        return;
    m_seenVersion = version;
    const bool follow = m_following;
    const int added = m_model->refresh();
    if (added > 0 && follow)
        m_table->scrollToBottom();
    updateStatus();
    if (m_plot != nullptr)
        m_plot->refresh();
}

void TrafficWindow::updateStatus()
{
    m_counters->setText(QString::fromStdString(TrafficCountersText(m_record.stats())));
    m_dropped->setText(QString::fromStdString(TrafficLetGoText(m_record)));
}

void TrafficWindow::showSelectedFrame()
{
    // Mapping an invalid index gives an invalid one, so when no row is current the dump stays
    // empty and the pane is cleared.
    const QModelIndex current = m_filter->mapToSource(m_table->currentIndex());
    QString dump;
    if (current.isValid()) {
        m_record.read(m_model->sequenceAt(current.row()),
                      [&dump](const SessionEvent& event) { dump = QString::fromStdString(TrafficHexDump(event)); });
    }
    m_hexDump->setPlainText(dump);
}

QString TrafficWindow::selectedTranscript() const
{
    QList<int> rows;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        rows.append(m_filter->mapToSource(index).row());
    // The selection lists rows in the order they were picked. Model rows ascend with the sequence
    // numbers, so sorting them puts the lines in the order of the record: rows picked as 7, 2, 5
    // come out as 2, 5, 7.
    std::sort(rows.begin(), rows.end());
    QString text;
    for (int row : rows) {
        // Row numbers shift when refresh() removes rows from the top, so they are turned into
        // sequence numbers at once and not kept: with the first row at 30, row 5 is event 35.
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
    // The model empties the record and then its own rows. The dump holds a copied text, so it is
    // cleared separately, and the counters are redrawn without waiting for the next tick.
    m_model->clear();
    m_hexDump->clear();
    updateStatus();
}

bool TrafficWindow::saveTranscript(const QString& path, QString* error) const
{
    std::string message;
    // The path goes over as UTF-8. On failure the reason is written through error, which therefore
    // must not be null; on success error is left untouched.
    if (!SaveTrafficTranscript(m_record, path.toStdString(), &message)) {
        *error = QString::fromStdString(message);
        return false;
    }
    return true;
}

bool TrafficWindow::saveCapture(const QString& path, QString* error) const
{
    std::string message;
    if (!SaveTrafficCapture(m_record, path.toStdString(), &message)) {
        *error = QString::fromStdString(message);
        return false;
    }
    return true;
}

void TrafficWindow::saveTranscriptAs()
{
    const QString path = QFileDialog::getSaveFileName(this, Ui(UiText::SaveTranscriptTitle),
                                                      QStringLiteral("velmora.txt"), Ui(UiText::TranscriptFilter));
    QString error;
    // An empty path means the dialog was cancelled, which ends the command without a message.
    if (!path.isEmpty() && !saveTranscript(path, &error))
        QMessageBox::warning(this, windowTitle(), Ui(UiText::CannotSave).arg(path, error));
}

void TrafficWindow::saveCaptureAs()
{
    const QString path = QFileDialog::getSaveFileName(this, Ui(UiText::SaveCaptureTitle),
                                                      QStringLiteral("velmora.pcap"), Ui(UiText::CaptureFilter));
    QString error;
    if (!path.isEmpty() && !saveCapture(path, &error))
        QMessageBox::warning(this, windowTitle(), Ui(UiText::CannotSave).arg(path, error));
}
