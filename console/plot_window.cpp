/*
 * Draws the plot of a session record and turns mouse and keyboard input into calls on a PlotModel.
 * The window owns the model and the canvas holds a reference to it, so both work on one state: the
 * canvas asks for a fresh scene at each paint, and reports view changes, crosshair text and chosen
 * frames by signals. The window answers a view change by copying the model's state back into its
 * fields. New events appear only when refresh() is called. The exports write the canvas's picture
 * or the model's CSV to a file.
 */
#include "plot_window.h"

#include "console_strings.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QStatusBar>
#include <QVBoxLayout>

namespace {

QColor colourOf(std::uint32_t rgb)
{
    // This overload ignores the top byte and makes the colour opaque, so 0x00FF0000 is solid red
    // and not a transparent one.
    return QColor::fromRgb(static_cast<QRgb>(rgb));
}

QString text(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

} // namespace

PlotCanvas::PlotCanvas(PlotModel& model, QWidget* parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("plotCanvas"));
    setAccessibleName(Ui(UiText::PlotCanvasName));
    setAccessibleDescription(Ui(UiText::PlotKeys));
    setToolTip(Ui(UiText::PlotKeys));
    // Focus by Tab as well as by click; without it keyPressEvent would not be reached from the
    // keyboard.
    setFocusPolicy(Qt::StrongFocus);
    // Move events then arrive with no button held, which the crosshair text needs.
    setMouseTracking(true);
    // Qt no longer clears the background before a paint, so paintEvent must cover the whole widget
    // itself; its first fillRect does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(320, 200);
}

PlotMetrics PlotCanvas::metrics() const
{
    // Measured anew at each call, so a changed font takes effect at the next paint or event.
    // Painting and hit testing must use the same metrics and size, or clicks would miss what is
    // drawn.
    return {fontMetrics().horizontalAdvance(QLatin1Char('0')), fontMetrics().height()};
}

int PlotCanvas::hitRadius() const
{
    return PlotModel::hitRadius(metrics());
}

void PlotCanvas::paintEvent(QPaintEvent*)
{
    const PlotScene scene = m_model.scene(metrics(), width(), height());
    QPainter painter(this);
    painter.fillRect(rect(), palette().base());
    const QColor ink = palette().text().color();
    const QColor grid = palette().mid().color();
    const PlotRect& a = scene.area;
    const QRect area(a.left, a.top, a.width, a.height);
    const int line = fontMetrics().height();
    painter.setPen(grid);
    for (const PlotTick& tick : scene.timeTicks)
        painter.drawLine(tick.at, area.top(), tick.at, area.bottom());
    for (const PlotTick& tick : scene.valueTicks)
        painter.drawLine(area.left(), tick.at, area.right(), tick.at);
    painter.setPen(ink);
    // An outline from a one-pixel pen reaches one pixel past the rectangle's width and height. For
    // an area 100 wide starting at 50, drawRect would touch column 150; shrunk by one it ends at
    // 149, the area's last column.
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    // Each label is centred in a box 200 pixels wide around its tick: a tick at 300 gets the
    // columns 200 to 399.
    for (const PlotTick& tick : scene.timeTicks)
        painter.drawText(QRect(tick.at - 100, area.bottom() + 2, 200, line), Qt::AlignHCenter | Qt::AlignTop,
                         text(tick.label));
    // The box is one text line high around the tick and ends short of the plot area. With a line
    // of 16 and a tick at 120 it starts at 112, so the label's middle lies on the grid line.
    for (const PlotTick& tick : scene.valueTicks)
        painter.drawText(QRect(0, tick.at - line / 2, area.left() - 4, line), Qt::AlignRight | Qt::AlignVCenter,
                         text(tick.label));
    // The clip keeps series and drop marks inside the plot area. It must be undone before the
    // legend, the empty-plot text and the focus frame, which are not bound to that area.
    painter.save();
    painter.setClipRect(area);
    for (const PlotLine& series : scene.lines) {
        // A one-pixel pen takes the raster engine's line drawing; a wider one strokes a path per vertex,
        // hundreds of times slower with thousands of them.
        painter.setPen(QPen(colourOf(series.colour), 1));
        QPolygon polygon(static_cast<int>(series.points.size()));
        for (std::size_t i = 0; i < series.points.size(); ++i)
            polygon.setPoint(static_cast<int>(i), series.points[i].first, series.points[i].second);
        painter.drawPolyline(polygon);
        // A polyline through a single point draws nothing, so a series with one point gets a small
        // circle to be visible.
        if (series.points.size() == 1)
            painter.drawEllipse(QPoint(series.points[0].first, series.points[0].second), 2, 2);
    }
    // Dropped frames are marked by short strokes rising from the bottom edge, half a text line
    // high. They come after the series so that no line hides them.
    painter.setPen(QPen(colourOf(PLOT_DROPPED_COLOUR), 2));
    for (const int x : scene.dropped)
        painter.drawLine(x, area.bottom(), x, area.bottom() - line / 2);
    painter.restore();
    for (const PlotLegendEntry& entry : scene.legend) {
        const QRect box(entry.box.left, entry.box.top, entry.box.width, entry.box.height);
        const QRect swatch(box.left(), box.center().y() - 1, line, 3);
        // A hidden series keeps its legend entry, with swatch and name in the grid colour.
        painter.fillRect(swatch, entry.shown ? colourOf(entry.colour) : grid);
        painter.setPen(entry.shown ? ink : grid);
        painter.drawText(box.adjusted(line + 4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text(entry.name));
    }
    if (!scene.empty.empty()) {
        painter.setPen(grid);
        painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, text(scene.empty));
    }
    if (hasFocus()) {
        painter.setPen(QPen(palette().highlight().color(), 1, Qt::DotLine));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

void PlotCanvas::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    // m_pressed stays put to measure the drag threshold, while m_last follows the pointer so that
    // each pan gets only the newest step.
    m_pressed = m_last = event->position().toPoint();
    m_dragging = false;
    m_pressedOnPlot = event->button() == Qt::LeftButton;
}

void PlotCanvas::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    if (m_pressedOnPlot && (event->buttons() & Qt::LeftButton)) {
        // A press becomes a drag only beyond the threshold, so a slightly shaky click still counts
        // as a click. Once set, m_dragging stays set until release or a new press, even if the
        // pointer returns to its start. As m_last has not moved until then, the first pan covers
        // the whole way: from a press at x 100, with a threshold of 4, a move to 103 does nothing
        // and one to 106 pans by 6.
        if ((at - m_pressed).manhattanLength() > PlotModel::dragThreshold(metrics()))
            m_dragging = true;
        if (m_dragging) {
            m_model.pan(at.x() - m_last.x(), at.y() - m_last.y(), metrics(), width(), height());
            m_last = at;
            update();
            emit viewChanged();
        }
    }
    emit crosshairMoved(text(m_model.crosshairText(metrics(), width(), height(), at.x(), at.y(), hitRadius())));
}

void PlotCanvas::mouseReleaseEvent(QMouseEvent* event)
{
    // The end of a drag must not choose a point, nor may a button other than the left one. Both
    // flags are cleared, so later moves pan nothing until the next left press.
    if (!m_pressedOnPlot || m_dragging || event->button() != Qt::LeftButton) {
        m_pressedOnPlot = m_dragging = false;
        return;
    }
    m_pressedOnPlot = false;
    const QPoint at = event->position().toPoint();
    // The result is empty when the click chose no frame; the canvas is repainted either way.
    const auto chosen = m_model.click(at.x(), at.y(), hitRadius(), metrics(), width(), height());
    update();
    if (chosen)
        emit frameChosen(*chosen);
}

void PlotCanvas::wheelEvent(QWheelEvent* event)
{
    // Wheel angles come in eighths of a degree, and a common notch is 15 degrees or 120 units: 240
    // gives 2 steps, -120 gives -1.
    const int steps = event->angleDelta().y() / 120;
    if (steps == 0)
        return;
    const QPoint at = event->position().toPoint();
    m_model.wheel(steps, at.x(), at.y(), (event->modifiers() & Qt::ControlModifier) != 0, metrics(), width(), height());
    update();
    emit viewChanged();
    event->accept();
}

void PlotCanvas::keyPressEvent(QKeyEvent* event)
{
    PlotKey key;
    // The equals key zooms in too, since on many layouts it carries the plus sign and would
    // otherwise need Shift. Other keys go to QWidget, which passes them on to the parent; that
    // case must return, as key has no value then.
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal: key = PlotKey::ZoomIn; break;
    case Qt::Key_Minus: key = PlotKey::ZoomOut; break;
    case Qt::Key_Left: key = PlotKey::Earlier; break;
    case Qt::Key_Right: key = PlotKey::Later; break;
    case Qt::Key_Up: key = PlotKey::Higher; break;
    case Qt::Key_Down: key = PlotKey::Lower; break;
    case Qt::Key_Space: key = PlotKey::PauseOrFollow; break;
    case Qt::Key_Home: key = PlotKey::Reset; break;
    default: QWidget::keyPressEvent(event); return;
    }
    m_model.press(key, (event->modifiers() & Qt::ControlModifier) != 0, metrics(), width(), height());
    update();
    emit viewChanged();
}

void PlotCanvas::leaveEvent(QEvent*)
{
    // The empty text clears the status label, which would otherwise keep describing a position the
    // pointer has left.
    emit crosshairMoved(QString());
}

PlotWindow::PlotWindow(const SessionRecord& record, const QString& title, QWidget* parent)
    : QMainWindow(parent, Qt::Window), m_model(record)
{
    setObjectName(QStringLiteral("plotWindow"));
    setWindowTitle(title);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* bar = new QHBoxLayout;
    auto* patternLabel = new QLabel(Ui(UiText::PlotPatternLabel), central);
    m_pattern = new QLineEdit(central);
    m_pattern->setObjectName(QStringLiteral("seriesPattern"));
    m_pattern->setAccessibleName(Ui(UiText::PlotPatternName));
    m_pattern->setPlaceholderText(Ui(UiText::PlotPatternPlaceholder));
    m_pattern->setClearButtonEnabled(true);
    patternLabel->setBuddy(m_pattern);
    m_follow = new QCheckBox(Ui(UiText::PlotFollow), central);
    m_follow->setObjectName(QStringLiteral("follow"));
    m_follow->setAccessibleName(Ui(UiText::PlotFollowName));
    bar->addWidget(patternLabel);
    bar->addWidget(m_pattern, 1);
    bar->addWidget(m_follow);
    layout->addLayout(bar);

    auto* scale = new QHBoxLayout;
    auto* fromLabel = new QLabel(Ui(UiText::PlotValueFrom), central);
    m_from = new QLineEdit(central);
    m_from->setObjectName(QStringLiteral("valueFrom"));
    m_from->setAccessibleName(Ui(UiText::PlotValueFromName));
    fromLabel->setBuddy(m_from);
    auto* toLabel = new QLabel(Ui(UiText::PlotValueTo), central);
    m_to = new QLineEdit(central);
    m_to->setObjectName(QStringLiteral("valueTo"));
    m_to->setAccessibleName(Ui(UiText::PlotValueToName));
    toLabel->setBuddy(m_to);
    auto* automatic = new QPushButton(Ui(UiText::PlotAutoScale), central);
    automatic->setObjectName(QStringLiteral("autoScale"));
    auto* png = new QPushButton(Ui(UiText::PlotExportPng), central);
    png->setObjectName(QStringLiteral("exportPng"));
    auto* csv = new QPushButton(Ui(UiText::PlotExportCsv), central);
    csv->setObjectName(QStringLiteral("exportCsv"));
    const int digit = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    m_from->setFixedWidth(digit * 10);
    m_to->setFixedWidth(digit * 10);
    scale->addWidget(fromLabel);
    scale->addWidget(m_from);
    scale->addWidget(toLabel);
    scale->addWidget(m_to);
    scale->addWidget(automatic);
    scale->addStretch(1);
    scale->addWidget(png);
    scale->addWidget(csv);
    layout->addLayout(scale);

    // The canvas keeps a reference to m_model, so it must not be used once the window's members
    // are destroyed.
    m_canvas = new PlotCanvas(m_model, central);
    layout->addWidget(m_canvas, 1);
    setCentralWidget(central);
    m_crosshair = new QLabel(this);
    m_crosshair->setObjectName(QStringLiteral("crosshair"));
    m_crosshair->setAccessibleName(Ui(UiText::PlotStatusName));
    m_letGo = new QLabel(this);
    m_letGo->setObjectName(QStringLiteral("pointsLetGo"));
    m_letGo->setAccessibleName(Ui(UiText::PlotLetGoName));
    statusBar()->addWidget(m_crosshair, 1);
    statusBar()->addPermanentWidget(m_letGo);

    // Each call places its second widget right after its first, so the calls must run in the order
    // of the chain.
    setTabOrder(m_pattern, m_follow);
    setTabOrder(m_follow, m_from);
    setTabOrder(m_from, m_to);
    setTabOrder(m_to, automatic);
    setTabOrder(automatic, png);
    setTabOrder(png, csv);
    setTabOrder(csv, m_canvas);

    // Setting the text from code does not emit editingFinished, so the pattern is applied by hand.
    // That ends in showState(), which touches the check box, the scale fields, the canvas and the
    // status labels: all of them must exist by now.
    m_pattern->setText(QSettings().value(QString::fromLatin1(PATTERN_SETTING)).toString());
    applyPattern();
    connect(m_pattern, &QLineEdit::editingFinished, this, &PlotWindow::applyPattern);
    connect(m_follow, &QCheckBox::toggled, this, [this](bool follow) {
        m_model.setFollowing(follow);
        m_canvas->update();
    });
    connect(m_from, &QLineEdit::editingFinished, this, &PlotWindow::applyValueRange);
    connect(m_to, &QLineEdit::editingFinished, this, &PlotWindow::applyValueRange);
    connect(automatic, &QPushButton::clicked, this, [this] {
        m_model.setValueRange(std::nullopt);
        showState();
    });
    // Asks where, then writes; a file that cannot be written says why.
    const auto exporter = [this](UiText title, const char* name, UiText filter, auto write) {
        // The slot runs long after this call has returned, so the title, name, filter and member
        // pointer are captured by value.
        return [this, title, name, filter, write] {
            const QString path = QFileDialog::getSaveFileName(this, Ui(title).remove(QLatin1Char('&')),
                                                              QString::fromLatin1(name), Ui(filter));
            // A cancelled dialog gives an empty path; nothing is written then and no message
            // appears.
            QString error;
            if (!path.isEmpty() && !(this->*write)(path, &error))
                QMessageBox::warning(this, windowTitle(), Ui(UiText::CannotSave).arg(path, error));
        };
    };
    connect(png, &QPushButton::clicked, this,
            exporter(UiText::PlotExportPng, "velmora-plot.png", UiText::PlotPngFilter, &PlotWindow::exportPng));
    connect(csv, &QPushButton::clicked, this,
            exporter(UiText::PlotExportCsv, "velmora-series.csv", UiText::PlotCsvFilter, &PlotWindow::exportCsv));
    connect(m_canvas, &PlotCanvas::frameChosen, this, &PlotWindow::frameChosen);
    connect(m_canvas, &PlotCanvas::crosshairMoved, m_crosshair, &QLabel::setText);
    connect(m_canvas, &PlotCanvas::viewChanged, this, &PlotWindow::showState);
    resize(820, 480);
    showState();
}

PlotWindow::~PlotWindow()
{
    // A field that had the focus loses it as the window goes, after the model has gone: it must no
    // longer apply its text then.
    for (QLineEdit* field : {m_pattern, m_from, m_to})
        field->disconnect(this);
}

void PlotWindow::setPattern(const QString& pattern)
{
    m_pattern->setText(pattern);
    applyPattern();
}

void PlotWindow::applyPattern()
{
    std::string error;
    const std::string pattern = m_pattern->text().toStdString();
    // A refused pattern is not saved, so the next run starts with the last accepted one. The
    // reason is shown in the crosshair label, until the next crosshair text replaces it.
    if (!m_model.setPatterns({pattern}, &error)) {
        m_crosshair->setText(text(error));
        return;
    }
    QSettings().setValue(QString::fromLatin1(PATTERN_SETTING), m_pattern->text());
    m_crosshair->clear();
    showState();
}

void PlotWindow::applyValueRange()
{
    // showState() runs after a refusal too, and puts the model's range back into whichever field
    // does not have the focus.
    std::string error;
    if (!m_model.setValueRangeText(m_from->text().toStdString(), m_to->text().toStdString(), &error))
        m_crosshair->setText(text(error));
    showState();
}

void PlotWindow::showState()
{
    // Without the blocker, setChecked would emit toggled and send the model's own state back to it
    // as if the user had clicked.
    const QSignalBlocker blocker(m_follow);
    m_follow->setChecked(m_model.following());
    const auto [from, to] = m_model.valueRangeText();
    // A field with the focus is left alone, so a view change cannot overwrite a number being
    // typed.
    if (!m_from->hasFocus())
        m_from->setText(text(from));
    if (!m_to->hasFocus())
        m_to->setText(text(to));
    m_letGo->setText(text(m_model.letGoText()));
    m_canvas->update();
}

void PlotWindow::refresh()
{
    if (m_model.refresh()) {
        m_letGo->setText(text(m_model.letGoText()));
        m_canvas->update();
    }
}

bool PlotWindow::exportPng(const QString& path, QString* error)
{
    // QSaveFile writes to a temporary file and replaces the target only in commit(). A failure at
    // an earlier step leaves an existing file as it was. The conditions run left to right and stop
    // at the first failure, so commit() is reached only after a complete picture.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !m_canvas->grab().save(&file, "PNG") || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

bool PlotWindow::exportCsv(const QString& path, QString* error) const
{
    QSaveFile file(path);
    // The size is counted in bytes of the finished text, and a short write counts as a failure
    // just as an error does.
    const std::string csv = m_model.csv();
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(csv.data(), static_cast<qint64>(csv.size())) != static_cast<qint64>(csv.size()) || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}
