// The head-turn check on the engine's own landmarks, measured on real head turns and on flat
// pictures shown to the camera.
//
// Part 1 (distributions): for each ORL person, the nose parallax and the yaw ratio of every
// picture against the person's most frontal one (real heads, turned as the subjects happened to
// turn); for the same frontal pictures and colour photos, the same figures after the picture was
// printed flat and moved, scaled, tilted and turned by up to 45 degrees in front of the camera
// (a plane under a perspective camera of 600 px focal length, the picture 25 cm away).
// Part 2 (attempts): sequences of camera frames through the real engine and the station's own
// LivenessCheck: genuine ORL sequences (frontal, the person's turned pictures in order, frontal
// again; asked the way the person turned) give BPCER; attacks with the card's own photo give
// APCER per kind. Part 3: the time the check adds.
//
// Usage: liveness_bench [--orl DIR] [--calib DIR] [--photos N] [--attacks N] [--seed S]
//                       [--turn P] [--frontal P] [--part 1|2]
//   turn, frontal: the check's parallax limits instead of the station's own.
//   photos: colour photos printed flat in part 1 (default 20); attacks: of them, the pictures
//   of each attack kind in part 2 (default 20).
#include "engine_loader.h"
#include "face_images.h"
#include "station/liveness_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

using qv::FaceLandmarks;
using qv::LivenessCheck;
using qv::LivenessFrame;
using qv::TurnDirection;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Engine {
    qv::EngineEntryPoints e;
    decltype(&QvEngine_FaceLandmarks) landmarks = nullptr;
    void* handle = nullptr;
    double landmarkMs = 0; // time spent fetching landmarks
    double frameMs = 0;    // time spent in extraction and compare
    int frames = 0;

    bool open(const std::string& path) {
        if (!e.open(path))
            return false;
        landmarks =
            reinterpret_cast<decltype(landmarks)>(dlsym(e.library, "QvEngine_FaceLandmarks"));
        return landmarks && e.init(&handle) == QV_OK;
    }
    ~Engine() {
        if (handle)
            e.uninit(handle);
    }

    bool card(const QImage& photo) {
        qv::faces::BgrImage img(photo);
        return e.card(handle, &img.image) == QV_OK;
    }

    // One compared frame as the frame loop sees it.
    LivenessFrame frame(const QImage& picture, bool compare) {
        LivenessFrame f;
        qv::faces::BgrImage img(picture);
        EngineFaceResult face{};
        QElapsedTimer t;
        t.start();
        const int rc = e.face(handle, 0, &img.image, &face);
        f.faceCount = face.FaceCount;
        f.box = QRect(QPoint(face.Left, face.Top), QPoint(face.Right - 1, face.Bottom - 1));
        if (rc == QV_OK && compare) {
            int32_t result = 0;
            f.compared = e.compare(handle, 0.82f, &f.score, &result) == QV_OK;
        }
        frameMs += static_cast<double>(t.nsecsElapsed()) / 1e6;
        ++frames;
        if (rc == QV_OK) {
            QElapsedTimer lt;
            lt.start();
            EngineLandmarks lm{};
            if (landmarks(handle, &lm) == QV_OK) {
                f.hasLandmarks = true;
                for (int i = 0; i < FaceLandmarks::kCount; ++i) {
                    f.points.x[i] = lm.X[i];
                    f.points.y[i] = lm.Y[i];
                }
            }
            landmarkMs += static_cast<double>(lt.nsecsElapsed()) / 1e6;
        }
        return f;
    }
};

// How a flat picture is held: turned about its vertical axis (yaw), its horizontal axis
// (pitch) and the camera's axis (roll), in degrees; moved and scaled on the picture.
struct Pose {
    double yaw = 0, pitch = 0, roll = 0;
    double dx = 0, dy = 0, scale = 1;
};

// A 640 x 480 frame with `picture` printed flat, its face `height` pixels high when facing the
// camera, held as `pose` says, under a pin-hole camera of 600 px focal length.
QImage FlatFrame(const QImage& picture, double height, const Pose& pose, double gain = 1.0) {
    QImage frame = qv::faces::MakeFrame({}, {});
    const double f = 600.0;
    const double w = picture.width(), h = picture.height();
    const double distance = f * h / (height * pose.scale);
    const double cy = std::cos(pose.yaw * kPi / 180), sy = std::sin(pose.yaw * kPi / 180);
    const double cp = std::cos(pose.pitch * kPi / 180), sp = std::sin(pose.pitch * kPi / 180);
    const double cr = std::cos(pose.roll * kPi / 180), sr = std::sin(pose.roll * kPi / 180);
    QPolygonF from, to;
    for (const auto& [u, v] : {std::pair{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}}) {
        double x = u - w / 2, y = v - h / 2, z = 0;
        // roll, then pitch (about x), then yaw (about y)
        double x1 = cr * x - sr * y, y1 = sr * x + cr * y, z1 = z;
        double y2 = cp * y1 - sp * z1, z2 = sp * y1 + cp * z1, x2 = x1;
        double x3 = cy * x2 + sy * z2, z3 = -sy * x2 + cy * z2, y3 = y2;
        z3 += distance;
        from << QPointF(u, v);
        to << QPointF(320 + pose.dx + f * x3 / z3, 240 + pose.dy + f * y3 / z3);
    }
    QTransform t;
    if (!QTransform::quadToQuad(from, to, t))
        return frame;
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setTransform(t);
    painter.drawImage(0, 0, picture.convertToFormat(QImage::Format_RGB888));
    painter.end();
    if (gain != 1.0)
        for (int y = 0; y < frame.height(); ++y) {
            uint8_t* row = frame.scanLine(y);
            for (int x = 0; x < frame.width() * 3; ++x)
                row[x] = static_cast<uint8_t>(std::clamp(row[x] * gain + 0.5, 0.0, 255.0));
        }
    return frame;
}

// A real picture as the camera sees the person: upright, `height` pixels, shifted a little.
QImage LiveFrame(const QImage& picture, double height, double dx = 0, double dy = 0) {
    return FlatFrame(picture, height, Pose{0, 0, 0, dx, dy, 1});
}

// A screen showing the picture: brighter, less contrast, and the pixel rows of the screen.
QImage ScreenPicture(const QImage& picture) {
    QImage s = picture.convertToFormat(QImage::Format_RGB888)
                   .scaled(picture.width() * 2, picture.height() * 2, Qt::IgnoreAspectRatio,
                           Qt::SmoothTransformation);
    for (int y = 0; y < s.height(); ++y) {
        uint8_t* row = s.scanLine(y);
        const double line = (y % 3 == 0) ? 0.85 : 1.0;
        for (int x = 0; x < s.width() * 3; ++x)
            row[x] = static_cast<uint8_t>(std::clamp((40 + row[x] * 0.8) * line, 0.0, 255.0));
    }
    return s;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty())
        return std::nan("");
    std::sort(v.begin(), v.end());
    const double pos = p / 100.0 * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<size_t>(std::floor(pos));
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

double Share(const std::vector<double>& v, double atLeast) {
    if (v.empty())
        return std::nan("");
    return 100.0 *
           static_cast<double>(
               std::count_if(v.begin(), v.end(), [&](double x) { return x >= atLeast; })) /
           static_cast<double>(v.size());
}

void PrintDistribution(const char* name, const std::vector<double>& v) {
    std::printf("  %-44s n=%4zu  p5 %.4f  p10 %.4f  p25 %.4f  p50 %.4f  p90 %.4f  p99 %.4f  "
                "max %.4f\n",
                name, v.size(), Percentile(v, 5), Percentile(v, 10), Percentile(v, 25),
                Percentile(v, 50), Percentile(v, 90), Percentile(v, 99), Percentile(v, 100));
}

struct PersonPictures {
    QString name;
    std::vector<QImage> images;
};

std::vector<PersonPictures> Load(const QString& root, int perPerson, int persons) {
    std::vector<PersonPictures> out;
    for (const auto& p : qv::faces::ListPersons(root)) {
        if (static_cast<int>(out.size()) >= persons)
            break;
        PersonPictures pp{p.name, {}};
        for (const QString& f : p.images) {
            if (static_cast<int>(pp.images.size()) >= perPerson)
                break;
            QImage img(f);
            if (!img.isNull())
                pp.images.push_back(img.convertToFormat(QImage::Format_RGB888));
        }
        if (!pp.images.empty())
            out.push_back(std::move(pp));
    }
    return out;
}

// Runs one attempt: frames until the first match starts the check, then the check.
struct AttemptResult {
    bool started = false;
    LivenessCheck::Verdict verdict = LivenessCheck::Verdict::Running;
    LivenessCheck::Failure failure = LivenessCheck::Failure::None;
    int framesToVerdict = 0; // compared frames from the prompt to the verdict
};

AttemptResult RunAttempt(Engine& engine, const std::vector<QImage>& beforePrompt,
                         const std::function<std::vector<QImage>(TurnDirection)>& afterPrompt,
                         TurnDirection asked, const LivenessCheck::Limits& limits) {
    AttemptResult r;
    std::optional<LivenessCheck> check;
    qint64 now = 0;
    const qint64 frameMs = 150; // a compared frame every 150 ms, as the station manages
    for (const QImage& img : beforePrompt) {
        now += frameMs;
        const LivenessFrame f = engine.frame(img, true);
        if (f.faceCount == 1 && f.hasLandmarks && f.compared && f.score >= limits.threshold) {
            check.emplace(asked, f, now, limits);
            break;
        }
    }
    if (!check)
        return r;
    r.started = true;
    for (const QImage& img : afterPrompt(asked)) {
        now += frameMs;
        ++r.framesToVerdict;
        if (check->step(engine.frame(img, true), now) != LivenessCheck::Verdict::Running)
            break;
    }
    if (check->verdict() == LivenessCheck::Verdict::Running) {
        // The person (or picture) stays as last seen until the window closes.
        check->step(LivenessFrame{}, now + limits.windowMs + 1);
    }
    r.verdict = check->verdict();
    r.failure = check->failure();
    return r;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString orl = QStringLiteral(QV_SHARED_DIR "/faces/orl");
    QString calib = QStringLiteral(QV_SHARED_DIR "/faces/calib");
    int photos = 20, attacks = 20;
    unsigned seed = 24;
    LivenessCheck::Limits limits;
    int part = 0; // 0: all, 1: distributions only, 2: attempts only
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--orl")
            orl = args[i + 1];
        else if (args[i] == "--calib")
            calib = args[i + 1];
        else if (args[i] == "--photos")
            photos = args[i + 1].toInt();
        else if (args[i] == "--attacks")
            attacks = args[i + 1].toInt();
        else if (args[i] == "--seed")
            seed = args[i + 1].toUInt();
        else if (args[i] == "--turn")
            limits.turnParallax = args[i + 1].toDouble();
        else if (args[i] == "--frontal")
            limits.frontalParallax = args[i + 1].toDouble();
        else if (args[i] == "--part")
            part = args[i + 1].toInt();
    }
    if (!QDir(orl).exists()) {
        std::printf("skipped: no ORL faces at %s\n", qPrintable(orl));
        return 0;
    }
    // The engine finds its companions in the working folder.
    if (!QDir::setCurrent(QStringLiteral(QV_BIN_DIR))) {
        std::fprintf(stderr, "no program folder %s\n", QV_BIN_DIR);
        return 1;
    }
    Engine engine;
    if (!engine.open(QV_BIN_DIR "/libquorvant.so")) {
        std::fprintf(stderr, "engine not usable (sixth entry point missing?)\n");
        return 1;
    }
    std::mt19937 rng(seed);

    // ---- Part 1: distributions -----------------------------------------------------------
    const auto orlPersons = Load(orl, 10, 1000);
    std::vector<double> realP, realR, sameP;              // per person: the most-turned picture
    std::vector<double> allRealP, realH, flatH, flatMaxH; // H: against the outline's homography
    struct Genuine {
        QImage frontal;
        std::vector<std::pair<double, QImage>> turned; // parallax, picture
    };
    std::vector<Genuine> genuine;
    const double orlHeight = 300; // the ORL picture (head and shoulders) 300 px high
    for (const auto& p : orlPersons) {
        std::vector<LivenessFrame> frames;
        for (const QImage& img : p.images)
            frames.push_back(engine.frame(LiveFrame(img, orlHeight), false));
        int ref = -1;
        double best = 1e9;
        for (size_t i = 0; i < frames.size(); ++i)
            if (frames[i].hasLandmarks && std::abs(qv::yawRatio(frames[i].points) - 0.5) < best) {
                best = std::abs(qv::yawRatio(frames[i].points) - 0.5);
                ref = static_cast<int>(i);
            }
        if (ref < 0)
            continue;
        double maxP = 0, maxR = 0, maxH = 0;
        Genuine g{p.images[static_cast<size_t>(ref)], {}};
        for (size_t i = 0; i < frames.size(); ++i) {
            if (static_cast<int>(i) == ref || !frames[i].hasLandmarks)
                continue;
            const double par =
                qv::noseParallax(frames[static_cast<size_t>(ref)].points, frames[i].points);
            const double dr = qv::yawRatio(frames[i].points) -
                              qv::yawRatio(frames[static_cast<size_t>(ref)].points);
            allRealP.push_back(std::abs(par));
            maxH = std::max(maxH, std::abs(qv::noseParallaxProjective(
                                      frames[static_cast<size_t>(ref)].points, frames[i].points)));
            if (std::abs(par) > std::abs(maxP))
                maxP = par;
            if (std::abs(dr) > std::abs(maxR))
                maxR = dr;
            g.turned.emplace_back(par, p.images[i]);
        }
        // The frontal picture seen again: landmark noise alone.
        const LivenessFrame again = engine.frame(LiveFrame(g.frontal, orlHeight, 6, -4), false);
        if (again.hasLandmarks)
            sameP.push_back(
                std::abs(qv::noseParallax(frames[static_cast<size_t>(ref)].points, again.points)));
        realP.push_back(std::abs(maxP));
        realR.push_back(std::abs(maxR));
        realH.push_back(maxH);
        genuine.push_back(std::move(g));
    }

    // Flat pictures: the frontal ORL pictures and colour photos.
    std::vector<QImage> flatSources;
    for (const auto& g : genuine)
        flatSources.push_back(g.frontal);
    const auto calibPersons =
        QDir(calib).exists() ? Load(calib, 1, photos) : decltype(orlPersons){};
    for (const auto& p : calibPersons)
        flatSources.push_back(p.images.front());
    const std::vector<std::pair<const char*, Pose>> poses = {
        {"turned 30 left", {30, 0, 0}},
        {"turned 30 right", {-30, 0, 0}},
        {"turned 45 left", {45, 0, 0}},
        {"turned 45 right", {-45, 0, 0}},
        {"tilted back 30", {0, 30, 0}},
        {"tilted forward 30", {0, -30, 0}},
        {"rolled 20", {0, 0, 20}},
        {"rolled -20", {0, 0, -20}},
        {"turned 40, tilted 20, rolled 10", {40, 20, 10}},
        {"turned -40, tilted -20, rolled -10", {-40, -20, -10}},
        {"moved 80 px, 30 % nearer", {0, 0, 0, 80, 30, 1.3}},
        {"moved -80 px, 30 % farther", {0, 0, 0, -80, -20, 0.7}},
        {"moved, turned 35, farther", {35, 0, 0, 60, 0, 0.8}},
    };
    std::map<std::string, std::vector<double>> flatByPose;
    std::vector<double> flatP, flatR, flatMaxP; // every warp; per picture the largest
    for (const QImage& src : part == 2 ? std::vector<QImage>{} : flatSources) {
        const double height = src.height() > src.width() ? 300 : 260;
        const LivenessFrame base = engine.frame(FlatFrame(src, height, {}), false);
        if (!base.hasLandmarks)
            continue;
        double worst = 0, worstH = 0;
        for (const auto& [name, pose] : poses) {
            const LivenessFrame f = engine.frame(FlatFrame(src, height, pose), false);
            if (!f.hasLandmarks)
                continue;
            const double par = std::abs(qv::noseParallax(base.points, f.points));
            flatP.push_back(par);
            flatR.push_back(std::abs(qv::yawRatio(f.points) - qv::yawRatio(base.points)));
            flatByPose[name].push_back(par);
            worst = std::max(worst, par);
            const double h = std::abs(qv::noseParallaxProjective(base.points, f.points));
            flatH.push_back(h);
            worstH = std::max(worstH, h);
        }
        flatMaxP.push_back(worst);
        flatMaxH.push_back(worstH);
    }

    std::printf("liveness_bench: ORL %zu persons, %zu flat pictures (%zu colour), seed %u\n",
                genuine.size(), flatMaxP.size(), calibPersons.size(), seed);
    std::printf("\n1. Distributions (absolute values)\n");
    std::printf(" nose parallax (fraction of face width):\n");
    PrintDistribution("real head, most-turned picture per person", realP);
    PrintDistribution("real head, every picture vs the frontal one", allRealP);
    PrintDistribution("same picture seen again (landmark noise)", sameP);
    PrintDistribution("flat picture, every pose", flatP);
    PrintDistribution("flat picture, worst pose per picture", flatMaxP);
    for (const auto& [name, v] : flatByPose)
        PrintDistribution(("  flat: " + name).c_str(), v);
    std::printf(" nose parallax against the outline's homography:\n");
    PrintDistribution("real head, most-turned picture per person", realH);
    PrintDistribution("flat picture, every pose", flatH);
    PrintDistribution("flat picture, worst pose per picture", flatMaxH);
    for (const double t : {0.02, 0.03, 0.04, 0.05, 0.06})
        std::printf("  projective parallax >= %.3f: real most-turned %5.1f %%, flat poses %5.2f "
                    "%%, flat worst per picture %5.2f %%\n",
                    t, Share(realH, t), Share(flatH, t), Share(flatMaxH, t));
    std::printf(" yaw ratio change |dr|, r = (x30 - x1) / (x15 - x1):\n");
    PrintDistribution("real head, most-turned picture per person", realR);
    PrintDistribution("flat picture, every pose", flatR);
    for (const double t : {0.03, 0.04, 0.045, 0.05, 0.06, 0.08})
        std::printf("  parallax >= %.3f: real most-turned %5.1f %%, flat poses %5.2f %%, flat "
                    "worst per picture %5.2f %%\n",
                    t, Share(realP, t), Share(flatP, t), Share(flatMaxP, t));
    for (const double t : {0.05, 0.08, 0.12})
        std::printf("  |dr| >= %.2f: real most-turned %5.1f %%, flat poses %5.2f %%\n", t,
                    Share(realR, t), Share(flatR, t));

    if (part == 1)
        return 0;
    // ---- Part 2: attempts ----------------------------------------------------------------
    std::printf("\n2. Attempts through the check (limits: turn %.3f, frontal %.3f, window %lld "
                "ms, a compared frame every 150 ms)\n",
                limits.turnParallax, limits.frontalParallax,
                static_cast<long long>(limits.windowMs));
    std::uniform_real_distribution<double> jitter(-4, 4);
    // Genuine: frontal, the person's pictures turned the way of the most-turned one, in order,
    // then frontal again.
    int gTotal = 0, gPass = 0, gNotStarted = 0;
    std::vector<double> promptToPass;
    std::map<std::string, int> gFailures;
    for (const auto& g : genuine) {
        if (g.turned.empty())
            continue;
        const auto most =
            std::max_element(g.turned.begin(), g.turned.end(), [](const auto& a, const auto& b) {
                return std::abs(a.first) < std::abs(b.first);
            });
        const TurnDirection asked = most->first >= 0 ? TurnDirection::Left : TurnDirection::Right;
        std::vector<std::pair<double, QImage>> way;
        for (const auto& t : g.turned)
            if ((t.first >= 0) == (most->first >= 0))
                way.push_back(t);
        std::sort(way.begin(), way.end(), [](const auto& a, const auto& b) {
            return std::abs(a.first) < std::abs(b.first);
        });
        if (!engine.card(qv::faces::MakeCard(g.frontal)))
            continue;
        ++gTotal;
        const std::vector<QImage> before = {LiveFrame(g.frontal, orlHeight)};
        const auto after = [&](TurnDirection) {
            std::vector<QImage> frames;
            frames.push_back(LiveFrame(g.frontal, orlHeight, jitter(rng), jitter(rng)));
            for (const auto& t : way)
                frames.push_back(LiveFrame(t.second, orlHeight, jitter(rng), jitter(rng)));
            for (int i = 0; i < 3; ++i)
                frames.push_back(LiveFrame(g.frontal, orlHeight, jitter(rng), jitter(rng)));
            return frames;
        };
        const AttemptResult r = RunAttempt(engine, before, after, asked, limits);
        if (!r.started)
            ++gNotStarted;
        else if (r.verdict == LivenessCheck::Verdict::Passed) {
            ++gPass;
            promptToPass.push_back(r.framesToVerdict);
        } else
            ++gFailures[LivenessCheck::describe(r.failure)];
    }
    const int gStarted = gTotal - gNotStarted;
    std::printf(" genuine ORL sequences: %d, the card matched in %d; check refused %d: BPCER "
                "%.1f %%\n",
                gTotal, gStarted, gStarted - gPass,
                gStarted ? 100.0 * (gStarted - gPass) / gStarted : 0.0);
    for (const auto& [why, n] : gFailures)
        std::printf("   refused: %s: %d\n", why.c_str(), n);

    // Attacks: the card's own photo (colour photos; ORL frontal pictures when none), asked a
    // random way; the attacker moves the picture as the kind says.
    std::vector<QImage> attackSources;
    for (const auto& p : calibPersons)
        if (static_cast<int>(attackSources.size()) < attacks)
            attackSources.push_back(p.images.front());
    if (attackSources.empty())
        for (const auto& g : genuine)
            attackSources.push_back(g.frontal);
    struct Kind {
        const char* name;
        std::function<std::vector<QImage>(const QImage&, TurnDirection)> frames;
    };
    const auto sweep = [](const QImage& src, double height, const std::vector<Pose>& held,
                          bool screen) {
        std::vector<QImage> out;
        const QImage pic = screen ? ScreenPicture(src) : src;
        for (const Pose& p : held)
            out.push_back(FlatFrame(pic, height, p, screen ? 1.1 : 1.0));
        return out;
    };
    const auto turnPoses = [](double sign) {
        std::vector<Pose> p;
        for (const double a : {0.0, 15.0, 30.0, 45.0, 30.0, 15.0, 0.0, 0.0})
            p.push_back({sign * a, 0, 0});
        return p;
    };
    std::uniform_real_distribution<double> cardFace(80, 200);
    const std::vector<Kind> kinds = {
        {"card held up (moving, tilting, turned)",
         [&](const QImage& card, TurnDirection d) {
             const double h = cardFace(rng) * 1.6; // the card photo's face is ~60 % of it
             const double s = d == TurnDirection::Left ? 1 : -1;
             std::vector<Pose> p;
             for (int i = 0; i < 10; ++i)
                 p.push_back({s * 40 * std::sin(i * 0.7), 15 * std::sin(i * 1.1),
                              10 * std::sin(i * 0.5), 30 * std::sin(i * 0.9), 0, 1});
             return sweep(card, h, p, false);
         }},
        {"printed photo held still",
         [&](const QImage& src, TurnDirection) {
             return sweep(src, 300, std::vector<Pose>(8, Pose{}), false);
         }},
        {"printed photo tilted (pitch, roll)",
         [&](const QImage& src, TurnDirection) {
             std::vector<Pose> p;
             for (int i = 0; i < 8; ++i)
                 p.push_back({0, 30 * std::sin(i * 0.8), 20 * std::sin(i * 0.6)});
             return sweep(src, 300, p, false);
         }},
        {"printed photo turned the asked way",
         [&](const QImage& src, TurnDirection d) {
             return sweep(src, 300, turnPoses(d == TurnDirection::Left ? 1 : -1), false);
         }},
        {"printed photo turned the other way",
         [&](const QImage& src, TurnDirection d) {
             return sweep(src, 300, turnPoses(d == TurnDirection::Left ? -1 : 1), false);
         }},
        {"printed photo moved and scaled",
         [&](const QImage& src, TurnDirection) {
             std::vector<Pose> p;
             for (int i = 0; i < 8; ++i)
                 p.push_back({0, 0, 0, 60 * std::sin(i * 0.7), 20 * std::sin(i),
                              1 + 0.25 * std::sin(i * 0.5)});
             return sweep(src, 300, p, false);
         }},
        {"screen replay of the photo, turned",
         [&](const QImage& src, TurnDirection d) {
             return sweep(src, 300, turnPoses(d == TurnDirection::Left ? 1 : -1), true);
         }},
    };
    std::printf(" attacks with the card's own photo (%zu pictures per kind):\n",
                attackSources.size());
    for (const Kind& k : kinds) {
        int total = 0, started = 0, passed = 0;
        std::map<std::string, int> why;
        for (const QImage& src : attackSources) {
            const QImage card = qv::faces::MakeCard(src);
            if (!engine.card(card))
                continue;
            ++total;
            const TurnDirection asked = rng() % 2 ? TurnDirection::Left : TurnDirection::Right;
            const bool isCard = std::string(k.name).rfind("card", 0) == 0;
            const QImage shown = isCard ? card : src;
            const double h = isCard ? 250 : 300;
            const std::vector<QImage> before = {FlatFrame(shown, h, {}), FlatFrame(shown, h, {})};
            const AttemptResult r = RunAttempt(
                engine, before, [&](TurnDirection d) { return k.frames(shown, d); }, asked, limits);
            if (!r.started)
                continue;
            ++started;
            if (r.verdict == LivenessCheck::Verdict::Passed)
                ++passed;
            else
                ++why[LivenessCheck::describe(r.failure)];
        }
        std::printf("  %-40s attempts %3d, matched %3d, passed %2d: APCER %.1f %% of matched\n",
                    k.name, total, started, passed, started ? 100.0 * passed / started : 0.0);
        for (const auto& [w, n] : why)
            std::printf("      refused: %s: %d\n", w.c_str(), n);
    }

    // ---- Part 3: time -------------------------------------------------------------------
    std::printf("\n3. Time\n");
    std::printf(" engine frame (extraction + compare): %.1f ms mean over %d frames; landmarks "
                "call %.3f ms mean\n",
                engine.frameMs / engine.frames, engine.frames,
                engine.frames ? engine.landmarkMs / engine.frames : 0.0);
    QElapsedTimer pt;
    pt.start();
    double sink = 0;
    const int reps = 100000;
    FaceLandmarks a, b;
    for (int i = 0; i < FaceLandmarks::kCount; ++i) {
        a.x[i] = b.x[i] = static_cast<float>(i * 3 % 50);
        a.y[i] = b.y[i] = static_cast<float>(i * 7 % 60);
    }
    for (int i = 0; i < reps; ++i) {
        b.x[30] = static_cast<float>(i % 5);
        sink += qv::noseParallax(a, b);
    }
    std::printf(" nose parallax: %.2f us per frame (%g)\n",
                static_cast<double>(pt.nsecsElapsed()) / 1e3 / reps, sink > 0 ? 1.0 : 0.0);
    std::vector<double> ms;
    for (const double f : promptToPass)
        ms.push_back(f * 150.0);
    std::printf(" genuine passes: compared frames from the prompt to the pass: median %.0f, p90 "
                "%.0f; at a compared frame every 150 ms that is %.0f ms median, %.0f ms p90, "
                "plus the person's reaction to the prompt\n",
                Percentile(promptToPass, 50), Percentile(promptToPass, 90), Percentile(ms, 50),
                Percentile(ms, 90));
    return 0;
}
