// The about window: a picture over the whole window, the product name, the program's version, the
// maker's line and a link to the maker's web site.
#pragma once

#include <QDialog>
#include <QPointF>

class QIcon;
class QLabel;
class QPainter;

namespace kelburn {

// The address the maker's link opens.
inline constexpr const char* kMakerSite = "https://kelvane.example/";

class TfrmInfo : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmInfo(QWidget* parent);

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* Image1;
  QLabel* lblVersion;
  QLabel* Label4;
};

// A recorded disc of `radius` around `centre`: the about picture's and the program's icon.
void PaintDisc(QPainter& p, QPointF centre, qreal radius);
QIcon ProgramIcon();

// "Version a.b.c.d" from the program's own version, empty when it has none.
QString VersionText();

}  // namespace kelburn
