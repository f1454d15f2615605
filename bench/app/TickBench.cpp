// How responsive the main window stays while it records: the gaps between two ticks of the 50 ms
// progress timer during a 1 GiB recording to the virtual recorder, from the first tick after
// "Burn" returned (the start of recording runs on the window's thread) to the end.
//   app_tick_bench [MIB]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "Forms.h"
#include "Main.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  qint64 mib = argc > 1 ? QString(argv[1]).toLongLong() : 1024;
  QTemporaryDir work;
  QString source = work.filePath("data.bin");
  {
    QFile f(source);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    QByteArray chunk(1 << 20, '\0');
    QRandomGenerator random(1);
    for (qint64 i = 0; i < mib; ++i) {
      random.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
      f.write(chunk);
    }
  }
  qputenv("KELBURN_DRIVES", ("virtual:dvd+r:" + work.filePath("disc.img")).toUtf8());
  kelburn::JoinCompletionChannel(&app);
  kelburn::TForms forms = kelburn::CreateForms();
  kelburn::TfrmMain* main = forms.frmMain;
  main->show();
  main->AddPath(source);

  auto* timer = main->findChild<QTimer*>("tmrWrite");
  auto* log = main->findChild<QPlainTextEdit*>("Memo1");
  std::vector<qint64> gaps;
  QElapsedTimer clock;
  qint64 last = -1;
  QObject::connect(timer, &QTimer::timeout, [&] {
    qint64 now = clock.elapsed();
    if (last >= 0) gaps.push_back(now - last);
    last = now;
  });
  QElapsedTimer run;
  run.start();
  clock.start();
  main->findChild<QPushButton*>("btnBurn")->click();
  qint64 start = run.elapsed();
  last = -1;
  clock.restart();
  while (!log->toPlainText().contains("WRITE DONE")) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  qint64 total = run.elapsed();
  bool ok = !log->toPlainText().contains("ERROR");
  delete main;
  if (gaps.empty()) return 1;
  std::sort(gaps.begin(), gaps.end());
  double sum = 0;
  for (qint64 g : gaps) sum += double(g);
  std::printf("recording of %lld MiB: %s in %.2f s, start of recording %lld ms on the window's thread\n", mib,
              ok ? "done" : "FAILED", total / 1000.0, start);
  std::printf("ticks of the 50 ms timer: %zu, mean gap %.1f ms, median %lld ms, 99th percentile %lld ms, longest %lld ms\n",
              gaps.size() + 1, sum / double(gaps.size()), gaps[gaps.size() / 2], gaps[gaps.size() * 99 / 100],
              gaps.back());
  return ok ? 0 : 1;
}
