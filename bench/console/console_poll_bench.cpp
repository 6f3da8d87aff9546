// The console's preview path: JPEG preview frames decoded per second by the cell's decoder
// (QImage) beside `ffmpeg -benchmark` decoding the same frames (one thread), and sixteen cells
// polling at the fastest refresh against scripted recorders (tests/peers), with the preview
// frames each cell shows per second and the main thread's processor load, measured in one run.
#include "bench/bench_arguments.h"
#include "console/movie_controller_cell.h"
#include "platform/foundation/user_defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <sys/resource.h>
#include <vector>

namespace {

// Sums the user and system processor time of the calling thread alone (RUSAGE_THREAD), in seconds.
// The difference across the measuring window, divided by its wall time, gives that thread's share
// of one core: for example, 1.2 s over 5 s is 24 %.
double threadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Waits up to ten minutes for the program to end. It returns the exit code after a normal exit and
// -1 after a crash. Standard error is read after the wait, so the caller gets all of it to parse.
int run(const QString& program, const QStringList& args, QByteArray* err = nullptr) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(600000);
  if (err) *err = p.readAllStandardError();
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "The console's preview path beside ffmpeg.",
                        {});
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  const QString frames = dir.filePath("frames.mjpeg");
  const int count = 500;
  // Makes 500 synthetic 640x360 frames as a raw MJPEG stream: JPEG images laid end to end with no
  // container, which is why the stream is split by hand below.
  if (run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-frames:v", QString::number(count),
                     "-c:v", "mjpeg", "-q:v", "5", "-f", "mjpeg", "-y", frames}) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the frames\n");
    return 1;
  }
  // Split the stream into its JPEG images at the start-of-image markers.
  QFile f(frames);
  f.open(QIODevice::ReadOnly);
  const QByteArray all = f.readAll();
  std::vector<QByteArray> jpegs;
  qsizetype start = 0;
  // An image boundary is an end-of-image marker (FF D9) directly followed by a start-of-image
  // marker (FF D8). Requiring both keeps a lone FF D8 inside compressed data from splitting an
  // image. The loop starts at 2 so that i - 2 is valid. Each match closes the slice [start, i),
  // and the last image is pushed after the loop.
  for (qsizetype i = 2; i + 1 < all.size(); ++i)
    if (static_cast<unsigned char>(all[i]) == 0xFF && static_cast<unsigned char>(all[i + 1]) == 0xD8 &&
        static_cast<unsigned char>(all[i - 2]) == 0xFF && static_cast<unsigned char>(all[i - 1]) == 0xD9) {
      jpegs.push_back(all.mid(start, i - start));
      start = i;
    }
  jpegs.push_back(all.mid(start));

  QElapsedTimer t;
  t.start();
  int decoded = 0;
  // Two passes over every frame. Only successful decodes are counted, so a failed decode lowers
  // the rate instead of inflating it: 1000 decodes in 2 s gives 500 frames/s.
  for (int round = 0; round < 2; ++round)
    for (const QByteArray& j : jpegs)
      if (!QImage::fromData(reinterpret_cast<const uchar*>(j.constData()), static_cast<int>(j.size()), "JPEG").isNull()) ++decoded;
  const double ours = decoded / (t.nsecsElapsed() / 1e9);

  QByteArray err;
  // The null muxer discards the output, so only decoding is timed. The rate is count divided by
  // the rtime that -benchmark prints on standard error: 500 frames with rtime=0.25s gives 2000
  // frames/s. When no rtime is found, the figure stays 0.
  run("ffmpeg", {"-benchmark", "-threads", "1", "-f", "mjpeg", "-i", frames, "-f", "null", "-"}, &err);
  std::smatch m;
  const std::string text = err.toStdString();
  double ffmpegFps = 0;
  if (std::regex_search(text, m, std::regex("rtime=([0-9.]+)s"))) ffmpegFps = count / std::stod(m[1]);
  std::printf("JPEG preview decode, 640x360, %zu frames: ours (QImage) %.0f frames/s; ffmpeg -benchmark -threads 1 %.0f frames/s\n",
              jpegs.size(), ours, ffmpegFps);

  // Sixteen cells at the fastest refresh, each against its own scripted recorder.
  auto defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.LumaphoreControl.bench", dir.filePath("d.plist").toStdString());
  // A refresh setting of 0 is installed as the standard defaults before any cell is made.
  defaults->setInteger("RefreshFrequency", 0);
  platform::UserDefaults::setStandard(defaults);
  const QString jpegPath = dir.filePath("frame.jpg");
  QFile out(jpegPath);
  out.open(QIODevice::WriteOnly);
  // The first frame of the split stream is the image every scripted recorder is given with --jpeg.
  out.write(jpegs.front());
  out.close();
  const QString peer = QStringLiteral(LUMAPHORE_SOURCE_DIR) + "/tests/peers/console_recorder_peer.py";
  std::vector<std::unique_ptr<QProcess>> peers;
  std::vector<std::unique_ptr<MovieControllerCell>> cells;
  std::vector<std::shared_ptr<ServerInfo>> servers;
  const QStringList peerArgs{peer, "--version", "203", "--jpeg", jpegPath, "--whole"};
  // All sixteen start at once; each is given a minute to print its port (an interpreter starts
  // slowly on a loaded machine) and one more start if it ended without one.
  for (int i = 0; i < 16; ++i) {
    peers.push_back(std::make_unique<QProcess>());
    peers.back()->start("python3", peerArgs);
  }
  for (int i = 0; i < 16; ++i) {
    QProcess* p = peers[static_cast<std::size_t>(i)].get();
    int port = 0;
    for (int attempt = 0; attempt < 2 && port == 0; ++attempt) {
      if (attempt > 0) {
        std::fprintf(stderr, "scripted recorder %d ended without a port (%s); starting it again\n", i,
                     p->readAllStandardError().trimmed().constData());
        p->start("python3", peerArgs);
      }
      QElapsedTimer wait;
      wait.start();
      // Reads whole lines until one starts with "PORT ". It gives up after 60 s or when the
      // process has ended, leaving port at 0, which triggers the one restart above.
      while (port == 0 && wait.elapsed() < 60000 && p->state() != QProcess::NotRunning) {
        if (!p->canReadLine()) p->waitForReadyRead(200);
        while (p->canReadLine()) {
          const QByteArray line = p->readLine().trimmed();
          if (line.startsWith("PORT ")) port = line.mid(5).toInt();
        }
      }
    }
    if (port <= 0) {
      std::fprintf(stderr, "scripted recorder %d did not start: %s\n", i, p->readAllStandardError().trimmed().constData());
      return 1;
    }
    auto s = std::make_shared<ServerInfo>();
    s->setServerName("Peer " + std::to_string(i));
    s->setNetService(NetService{s->serverName(), "_lumaphore._tcp.", "local.", "localhost", "127.0.0.1",
                                static_cast<std::uint16_t>(port)});
    // Cells fill a 4x4 grid by column i % 4 and row i / 4, so cell 6 sits at (2, 1).
    auto c = std::make_unique<MovieControllerCell>(i % 4, i / 4);
    c->updateConnection(s);
    servers.push_back(s);
    cells.push_back(std::move(c));
  }
  // Let every cell log in, then measure.
  auto runFor = [](int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  };
  runFor(2000);
  std::vector<std::uint64_t> before;
  // Counts are taken after the two-second login window, so connecting is left out. A cell that
  // shows 150 more frames over 5 s scores 30 frames/s.
  for (auto& c : cells) before.push_back(c->previewFrameCount());
  const double cpu0 = threadCpuSeconds();
  QElapsedTimer m5;
  m5.start();
  runFor(5000);
  const double seconds = m5.nsecsElapsed() / 1e9;
  const double load = (threadCpuSeconds() - cpu0) / seconds;
  // lo starts high, so the first cell's rate becomes the minimum.
  double sum = 0, lo = 1e9, hi = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const double fps = (cells[i]->previewFrameCount() - before[i]) / seconds;
    sum += fps;
    lo = std::min(lo, fps);
    hi = std::max(hi, fps);
  }
  std::printf("16 cells at RefreshFrequency 0 against scripted recorders: preview %.1f frames/s per cell (min %.1f, max %.1f); "
              "console main thread %.0f %% of one core\n",
              sum / cells.size(), lo, hi, load * 100);
  // The cells are destroyed first, while their peers still run and the standard defaults are still
  // installed.
  cells.clear();
  for (auto& p : peers) {
    p->kill();
    p->waitForFinished(5000);
  }
  platform::UserDefaults::setStandard(nullptr);
  return 0;
}
