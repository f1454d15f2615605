/*
 * Paints the about window and the program icon in code, with PaintDisc drawing the disc for both.
 * The constructor lays the labels over the picture and installs the dialog as event filter on the
 * picture and the link, so their clicks arrive in eventFilter. A left click on the link opens the
 * site, and one on the picture closes the window. The version text is read again at each show.
 */
#include "Info.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStringList>
#include <QUrl>
#include <QVBoxLayout>

namespace kelburn {

namespace {

// The picture: a recorded disc on a night-blue ground, drawn for any size.
class TDiscPicture : public QWidget {
 public:
  explicit TDiscPicture(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient ground(0, 0, 0, height());
    ground.setColorAt(0, QColor(12, 24, 58));
    ground.setColorAt(1, QColor(36, 70, 130));
    p.fillRect(rect(), ground);
    // The shorter side sets the radius, so the disc stays round: at 799 by 599 the centre is about
    // (575, 270) and the radius about 198.
    PaintDisc(p, QPointF(width() * 0.72, height() * 0.45), std::min(width(), height()) * 0.33);
  }
};

QLabel* Text(QWidget* parent, const char* name, const QString& text, int points, bool bold) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  QFont font = label->font();
  font.setPointSize(points);
  font.setBold(bold);
  label->setFont(font);
  label->setStyleSheet("color: white; background: transparent;");
  return label;
}

}  // namespace

void PaintDisc(QPainter& p, QPointF centre, qreal radius) {
  QConicalGradient shine(centre, 30);
  // Seven stops alternate light and blue. Stops 0 and 6 are both light, so the sweep meets itself
  // without a visible seam.
  for (int i = 0; i <= 6; ++i) shine.setColorAt(i / 6.0, i % 2 ? QColor(150, 190, 235) : QColor(225, 235, 250));
  // The outline grows with the disc but never falls below 1: radius 30 would give 0.5 and gets 1,
  // radius 198 gets 3.3.
  p.setPen(QPen(QColor(90, 110, 150), std::max<qreal>(1, radius / 60)));
  p.setBrush(shine);
  p.drawEllipse(centre, radius, radius);
  p.setBrush(QColor(24, 44, 90));
  p.drawEllipse(centre, radius * 0.16, radius * 0.16);
}

QIcon ProgramIcon() {
  QPixmap pixmap(64, 64);
  // A new pixmap has undefined content; without this the corners around the disc could show noise.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  PaintDisc(p, QPointF(32, 32), 30);
  return QIcon(pixmap);
}

QString VersionText() {
  QStringList parts = QCoreApplication::applicationVersion().split('.', Qt::SkipEmptyParts);
  if (parts.isEmpty()) return QString();
  while (parts.size() < 4) parts << "0";
  return "Version " + parts.mid(0, 4).join('.');
}

TfrmInfo::TfrmInfo(QWidget* parent) : QDialog(parent) {
  setObjectName("frmInfo");
  setWindowTitle("Kelvane CD DVD Burner");
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  Image1 = new TDiscPicture(this);
  Image1->setObjectName("Image1");
  Image1->setCursor(Qt::CrossCursor);
  Image1->installEventFilter(this);

  auto* product = Text(Image1, "Label1", "KELVANE CD DVD BURNER", 22, true);
  lblVersion = Text(Image1, "lblVersion", QString(), 11, false);
  auto* maker = Text(Image1, "Label3", "Made by Kelvane for everyone who keeps data on discs.", 10, false);
  auto* line = new QFrame(Image1);
  line->setObjectName("Bevel1");
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet("color: rgb(150, 190, 235);");
  Label4 = Text(Image1, "Label4", kMakerSite, 10, false);
  // This replaces the whole style sheet set by Text, so the transparent background has to be
  // repeated.
  Label4->setStyleSheet("color: rgb(150, 200, 255); background: transparent; text-decoration: underline;");
  Label4->setCursor(Qt::PointingHandCursor);
  Label4->installEventFilter(this);

  auto* texts = new QVBoxLayout(Image1);
  texts->setContentsMargins(40, 40, 40, 40);
  texts->addWidget(product);
  texts->addWidget(lblVersion);
  texts->addStretch(1);
  texts->addWidget(maker);
  texts->addWidget(line);
  texts->addWidget(Label4, 0, Qt::AlignLeft);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Image1);
  setFixedSize(799, 599);
}

void TfrmInfo::showEvent(QShowEvent* event) {
  lblVersion->setText(VersionText());
  QDialog::showEvent(event);
}

bool TfrmInfo::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    if (watched == Label4) {
      QDesktopServices::openUrl(QUrl(kMakerSite));
      // Ends the event here; passed on, the click could reach Image1, the link's parent, and close
      // the window as well.
      return true;
    }
    if (watched == Image1) {
      close();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace kelburn
