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
// APCER per kind.
// Part 3 (real turns of the size a prompted person makes): persons photographed with the head
// turned by 20-45 degrees against a frontal picture of the same person: the colour set's persons
// (several photos each; the yaw estimated from the landmarks) and, when given, a multi-pose set
// whose file names carry the yaw. Their parallax and BPCER.
// Part 4 (many attacks): the same attack kinds, drawn at random, many per kind, through a
// cheaper pipeline: the engine's own detector and landmark files on every rendered frame, the
// identity networks left out and every frame taken as matching the card (the attacker's best
// case). Checked against the engine on the first frames.
// Part 5: the time the check adds.
// Part 6 (real people on video, not prompted): the check replayed from every moment the person
// faces as they mostly do, asked the way the head then turns most; the eyes alone must not pass.
//
// Usage: liveness_bench [--orl DIR] [--calib DIR] [--poses DIR] [--videos DIR] [--photos N]
//                       [--attacks N] [--many N] [--kinds K,...] [--seed S] [--turn P]
//                       [--frontal P] [--part 1|2|3|4|6]
//   turn, frontal: the check's parallax limits instead of the station's own.
//   photos: colour photos printed flat in part 1 (default 20); attacks: of them, the pictures
//   of each attack kind in part 2 (default 20); many: attacks per kind in part 4 (default 300);
//   kinds: only these of part 4's seven kinds (1-based), so that they can run side by side.
//   poses (or QV_LIVENESS_POSES): a multi-pose set, a folder per person; a file's yaw in degrees
//   is read from its name: "yaw+30.jpg", "yaw-15.png", or the head pose database's
//   "personne01123-15+30.jpg" (tilt -15, pan +30; only tilt 0 is used). Skipped when absent.
//   videos (or QV_LIVENESS_VIDEOS): video files of one person each. Skipped when absent.
#include "companion.h"
#include "engine_loader.h"
#include "face_images.h"
#include "station/liveness_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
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

// The engine's own face finding without its identity networks: the detector and landmark files
// called as libquorvant.so calls them (the same halved grey frame, the same full-size retry, the
// same box), so the landmarks are the ones the sixth entry point gives. Every frame is taken as
// matching the card, which is the attacker's best case: the check alone must refuse.
struct Geometry {
    void* libs[2] = {nullptr, nullptr};
    const QvDetectApi* detect = nullptr;
    const QvLandmarkApi* landmark = nullptr;
    void* detectCtx = nullptr;
    void* landmarkCtx = nullptr;
    std::vector<uint8_t> rgb, full, half;
    int frames = 0;
    double ms = 0;

    bool open(const std::string& dir) {
        const char* files[2] = {"libquorvant_detect.so", "libquorvant_landmark.so"};
        const char* names[2] = {"qv_detect_api", "qv_landmark_api"};
        const void* apis[2] = {nullptr, nullptr};
        for (int i = 0; i < 2; ++i) {
            libs[i] = dlopen((dir + "/" + files[i]).c_str(), RTLD_NOW | RTLD_LOCAL);
            void* sym = libs[i] ? dlsym(libs[i], names[i]) : nullptr;
            apis[i] = sym ? reinterpret_cast<const void* (*)()>(sym)() : nullptr;
            if (!apis[i] || *static_cast<const uint32_t*>(apis[i]) != QV_COMPANION_VERSION)
                return false;
        }
        detect = static_cast<const QvDetectApi*>(apis[0]);
        landmark = static_cast<const QvLandmarkApi*>(apis[1]);
        detectCtx = detect->create();
        landmarkCtx = landmark->create();
        return detectCtx && landmarkCtx;
    }
    ~Geometry() {
        if (detectCtx)
            detect->destroy(detectCtx);
        if (landmarkCtx)
            landmark->destroy(landmarkCtx);
        for (void* l : libs)
            if (l)
                dlclose(l);
    }

    LivenessFrame frame(const QImage& picture) {
        QElapsedTimer t;
        t.start();
        const QImage img = picture.convertToFormat(QImage::Format_RGB888);
        const int w = img.width(), h = img.height();
        rgb.resize(static_cast<size_t>(w) * h * 3);
        full.resize(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = img.constScanLine(y);
            std::copy(s, s + w * 3, rgb.data() + static_cast<size_t>(y) * w * 3);
            for (int x = 0; x < w; ++x)
                full[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(
                    (s[3 * x] * 77 + s[3 * x + 1] * 150 + s[3 * x + 2] * 29 + 128) >> 8);
        }
        QvBox boxes[16];
        int count = 0;
        float f = 1.0f;
        if (std::min(w, h) >= 360) {
            const int hw = w / 2, hh = h / 2;
            half.resize(static_cast<size_t>(hw) * hh);
            for (int y = 0; y < hh; ++y)
                for (int x = 0; x < hw; ++x) {
                    const uint8_t* p = full.data() + static_cast<size_t>(2 * y) * w + 2 * x;
                    half[static_cast<size_t>(y) * hw + x] =
                        static_cast<uint8_t>((p[0] + p[1] + p[w] + p[w + 1] + 2) / 4);
                }
            count = detect->detect(detectCtx, half.data(), hw, hh, hw, 0, boxes, 16);
            f = 2.0f;
            if (count == 0) {
                count = detect->detect(detectCtx, full.data(), w, h, w, 0, boxes, 16);
                f = 1.0f;
            }
        } else {
            count = detect->detect(detectCtx, full.data(), w, h, w, std::max(w, h) < 300 ? 1 : 0,
                                   boxes, 16);
        }
        LivenessFrame out;
        out.faceCount = std::max(count, 0);
        if (count > 0) {
            QvBox b = boxes[0];
            b.left *= f;
            b.top *= f;
            b.right *= f;
            b.bottom *= f;
            const auto clampTo = [](float v, int hi) {
                return std::clamp(static_cast<int>(std::lround(v)), 0, hi);
            };
            out.box = QRect(QPoint(clampTo(b.left, w), clampTo(b.top, h)),
                            QPoint(clampTo(b.right, w) - 1, clampTo(b.bottom, h) - 1));
            float points[2 * FaceLandmarks::kCount];
            if (count == 1 &&
                landmark->locate(landmarkCtx, rgb.data(), w, h, w * 3, &b, points) == 0) {
                out.hasLandmarks = true;
                for (int i = 0; i < FaceLandmarks::kCount; ++i) {
                    out.points.x[i] = points[2 * i];
                    out.points.y[i] = points[2 * i + 1];
                }
                out.compared = true;
                out.score = 1.0f;
            }
        }
        ms += static_cast<double>(t.nsecsElapsed()) / 1e6;
        ++frames;
        return out;
    }
};

// Head yaw in degrees, positive towards the picture's right (the person's left), from six points
// of a generic head (nose tip, chin, outer eye corners, mouth corners) fitted under a scaled
// orthographic camera. Rough (a few degrees); only to sort real pictures by how far the head
// is turned. Without the nose (`withNose` false) the estimate rests on the chin standing out
// less than the eyes and mouth: noisier, but not made of the point the parallax measures.
double EstimateYaw(const FaceLandmarks& p, bool withNose = true) {
    static const int index[6] = {30, 8, 36, 45, 48, 54};
    static const double model[6][3] = {{0, 0, 0},        {0, -330, -65},     {-225, 170, -135},
                                       {225, 170, -135}, {-150, -150, -125}, {150, -150, -125}};
    const int first = withNose ? 0 : 1;
    const double n = 6 - first;
    double mc[3] = {0, 0, 0}, uc = 0, vc = 0;
    for (int i = first; i < 6; ++i) {
        for (int k = 0; k < 3; ++k)
            mc[k] += model[i][k] / n;
        uc += p.x[index[i]] / n;
        vc += -p.y[index[i]] / n;
    }
    double m[3][3] = {}, bu[3] = {};
    for (int i = first; i < 6; ++i) {
        double x[3];
        for (int k = 0; k < 3; ++k)
            x[k] = model[i][k] - mc[k];
        const double u = p.x[index[i]] - uc;
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b)
                m[a][b] += x[a] * x[b];
            bu[a] += x[a] * u;
        }
    }
    // a = inverse(m) bu by Cramer's rule: the camera's first row, scale times (cos, 0, sin) of
    // the yaw for a head turned about its vertical axis.
    const auto det3 = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
               a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det3(m);
    if (!(std::abs(d) > 1e-9))
        return 0.0;
    double a[3];
    for (int c = 0; c < 3; ++c) {
        double mm[3][3];
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                mm[r][k] = k == c ? bu[r] : m[r][k];
        a[c] = det3(mm) / d;
    }
    return std::atan2(a[2], a[0]) * 180.0 / kPi;
}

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
    double bestParallax = 0; // furthest the asked way
};

using FrameSource = std::function<LivenessFrame(const QImage&)>;

AttemptResult RunAttempt(const FrameSource& see, const std::vector<QImage>& beforePrompt,
                         const std::function<std::vector<QImage>(TurnDirection)>& afterPrompt,
                         TurnDirection asked, const LivenessCheck::Limits& limits) {
    AttemptResult r;
    std::optional<LivenessCheck> check;
    qint64 now = 0;
    const qint64 frameMs = 150; // a compared frame every 150 ms, as the station manages
    for (const QImage& img : beforePrompt) {
        now += frameMs;
        const LivenessFrame f = see(img);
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
        if (check->step(see(img), now) != LivenessCheck::Verdict::Running)
            break;
    }
    if (check->verdict() == LivenessCheck::Verdict::Running) {
        // The person (or picture) stays as last seen until the window closes.
        check->step(LivenessFrame{}, now + limits.windowMs + 1);
    }
    r.verdict = check->verdict();
    r.bestParallax = check->bestParallax();
    r.failure = check->failure();
    return r;
}

// One-sided 95 % upper bound of a rate seen as k of n (exact binomial; 3/n for none seen).
double UpperBound95(int k, int n) {
    if (n <= 0)
        return 1.0;
    if (k >= n)
        return 1.0;
    const auto tailAtMost = [&](double p) { // P(X <= k) for X ~ Binomial(n, p)
        double term = std::pow(1 - p, n), sum = term;
        for (int i = 1; i <= k; ++i) {
            term *= static_cast<double>(n - i + 1) / i * p / (1 - p);
            sum += term;
        }
        return sum;
    };
    double lo = static_cast<double>(k) / n, hi = 1.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (tailAtMost(mid) > 0.05 ? lo : hi) = mid;
    }
    return hi;
}

// A real person: a frontal picture and pictures of the head turned, each with its yaw (signed by
// the estimate: positive is the person's left) and its landmarks in the frame.
struct RealTurn {
    double yaw = 0;
    double yawNoseFree = 0; // the same by the estimate without the nose
    QImage picture;
    FaceLandmarks points;
};
struct RealPerson {
    QString name;
    QImage frontal;
    FaceLandmarks frontalPoints;
    std::vector<RealTurn> turned;
    bool continuous = false; // one session, so the intermediate poses can be played between
};

// The yaw a file name carries: "yaw+30.jpg", or the head pose database's
// "personne01123-15+30.jpg" (tilt, pan; only tilt 0). False when the name carries none.
bool YawFromName(const QString& file, double& yaw) {
    static const QRegularExpression database(
        QStringLiteral("personne\\d{5}([+-]\\d+)([+-]\\d+)\\."));
    static const QRegularExpression plain(QStringLiteral("^yaw([+-]?\\d+)\\."));
    const QString name = QFileInfo(file).fileName();
    if (const auto m = database.match(name); m.hasMatch()) {
        if (m.captured(1).toInt() != 0)
            return false;
        yaw = m.captured(2).toInt();
        return true;
    }
    if (const auto m = plain.match(name); m.hasMatch()) {
        yaw = m.captured(1).toInt();
        return true;
    }
    return false;
}

constexpr double kRealHeight = 400; // a colour picture 400 px high in the frame

// Persons of a folder with several pictures each; the most frontal one (by the estimated yaw,
// within 10 degrees) is the reference; `labelled`: the yaw comes from the file names.
std::vector<RealPerson> LoadRealTurns(Geometry& geometry, const QString& root, bool labelled) {
    std::vector<RealPerson> out;
    for (const auto& person : qv::faces::ListPersons(root)) {
        struct Seen {
            double label = 0, estimate = 0, noseFree = 0;
            QImage picture;
            FaceLandmarks points;
        };
        std::vector<Seen> seen;
        for (const QString& file : person.images) {
            double label = 0;
            if (labelled && !YawFromName(file, label))
                continue;
            const QImage img = QImage(file).convertToFormat(QImage::Format_RGB888);
            if (img.isNull())
                continue;
            const LivenessFrame f = geometry.frame(LiveFrame(img, kRealHeight));
            if (f.hasLandmarks)
                seen.push_back(
                    {label, EstimateYaw(f.points), EstimateYaw(f.points, false), img, f.points});
        }
        if (seen.size() < 2)
            continue;
        const auto frontal = std::min_element(seen.begin(), seen.end(), [&](auto& a, auto& b) {
            return labelled ? std::abs(a.label) < std::abs(b.label)
                            : std::abs(a.estimate) < std::abs(b.estimate);
        });
        if (labelled ? frontal->label != 0 : std::abs(frontal->estimate) > 10)
            continue;
        RealPerson p{person.name, frontal->picture, frontal->points, {}, labelled};
        for (const Seen& s : seen) {
            if (&s == &*frontal)
                continue;
            const double byEstimate = s.estimate - frontal->estimate;
            // The direction always by the estimate, so that a set's own sign convention does
            // not matter.
            const double yaw =
                labelled ? std::abs(s.label) * (byEstimate >= 0 ? 1 : -1) : byEstimate;
            // Its sign is not to be trusted (the chin point slides along the jaw's outline as
            // the head turns), so only its size is used, with the full estimate's direction.
            const double noseFree =
                labelled ? yaw : std::abs(s.noseFree - frontal->noseFree) * (yaw >= 0 ? 1 : -1);
            p.turned.push_back({yaw, noseFree, s.picture, s.points});
        }
        out.push_back(std::move(p));
    }
    return out;
}

void RealTurnSet(Engine& engine, const char* name, const std::vector<RealPerson>& persons,
                 const LivenessCheck::Limits& limits, std::mt19937& rng) {
    const auto inRange = [](double yaw) { return std::abs(yaw) >= 20 && std::abs(yaw) < 45.5; };
    // Parallax towards the turn, by the size of the turn; the turns sorted by each estimate.
    const std::vector<std::pair<double, double>> bins = {{5, 10},  {10, 20}, {20, 30},
                                                         {30, 45}, {20, 45}, {45, 60}};
    std::printf(" %s: %zu persons with a frontal picture\n", name, persons.size());
    for (const bool noseFree : {false, true}) {
        std::vector<std::vector<double>> byBin(bins.size());
        for (const RealPerson& p : persons)
            for (const RealTurn& t : p.turned) {
                const double yaw = noseFree ? t.yawNoseFree : t.yaw;
                const double toward =
                    qv::noseParallax(p.frontalPoints, t.points) * (yaw >= 0 ? 1.0 : -1.0);
                for (size_t b = 0; b < bins.size(); ++b)
                    if (std::abs(yaw) >= bins[b].first && std::abs(yaw) < bins[b].second + 0.5)
                        byBin[b].push_back(toward);
            }
        std::printf("  nose parallax towards the turn (negative: the wrong way), by the turn %s:\n",
                    noseFree ? "estimated without the nose" : "as labelled or estimated");
        for (size_t b = 0; b < bins.size(); ++b) {
            char label[64];
            std::snprintf(label, sizeof label, "turned %2.0f-%2.0f degrees", bins[b].first,
                          bins[b].second);
            PrintDistribution(label, byBin[b]);
        }
        for (const double t : {0.05, 0.055, 0.06, 0.065, 0.07, 0.08})
            std::printf("  turned 20-45 degrees, parallax >= %.3f: %5.1f %%\n", t,
                        Share(byBin[4], t));
    }

    // Attempts: frontal, (the poses between, when of one session), the turn, back, frontal;
    // counted for the turns of 20-45 degrees by either estimate.
    std::uniform_real_distribution<double> jitter(-4, 4);
    struct Tally {
        int total = 0, started = 0, passed = 0;
        std::map<std::string, int> why;
        std::vector<double> missed; // best parallax of the refused attempts
    } tallies[2][3];                // by either estimate; turns of 20-45, 20-30 and 30-45 degrees
    const FrameSource see = [&engine](const QImage& img) { return engine.frame(img, true); };
    for (const RealPerson& p : persons) {
        bool carded = false;
        for (const RealTurn& t : p.turned) {
            const bool sel[2] = {inRange(t.yaw), inRange(t.yawNoseFree)};
            if (!sel[0] && !sel[1])
                continue;
            if (!carded && !(carded = engine.card(qv::faces::MakeCard(p.frontal))))
                break;
            std::vector<const RealTurn*> between;
            if (p.continuous)
                for (const RealTurn& o : p.turned)
                    if ((o.yaw >= 0) == (t.yaw >= 0) && std::abs(o.yaw) < std::abs(t.yaw))
                        between.push_back(&o);
            std::sort(between.begin(), between.end(),
                      [](auto* x, auto* y) { return std::abs(x->yaw) < std::abs(y->yaw); });
            const auto frame = [&](const QImage& img) {
                return LiveFrame(img, kRealHeight, jitter(rng), jitter(rng));
            };
            const auto after = [&](TurnDirection) {
                std::vector<QImage> frames{frame(p.frontal)};
                for (const RealTurn* o : between)
                    frames.push_back(frame(o->picture));
                frames.push_back(frame(t.picture));
                for (auto it = between.rbegin(); it != between.rend(); ++it)
                    frames.push_back(frame((*it)->picture));
                for (int i = 0; i < 3; ++i)
                    frames.push_back(frame(p.frontal));
                return frames;
            };
            const double yaw = sel[0] ? t.yaw : t.yawNoseFree;
            const TurnDirection asked = yaw >= 0 ? TurnDirection::Left : TurnDirection::Right;
            const AttemptResult r =
                RunAttempt(see, {LiveFrame(p.frontal, kRealHeight)}, after, asked, limits);
            for (int k = 0; k < 2; ++k) {
                if (!sel[k])
                    continue;
                const double size = std::abs(k ? t.yawNoseFree : t.yaw);
                for (Tally* tl : {&tallies[k][0], &tallies[k][size < 30 ? 1 : 2]}) {
                    ++tl->total;
                    if (!r.started)
                        continue;
                    ++tl->started;
                    if (r.verdict == LivenessCheck::Verdict::Passed) {
                        ++tl->passed;
                    } else {
                        ++tl->why[LivenessCheck::describe(r.failure)];
                        tl->missed.push_back(r.bestParallax);
                    }
                }
            }
        }
    }
    const char* ranges[3] = {"20-45", "20-30", "30-45"};
    for (int k = 0; k < 2; ++k)
        for (int r = 0; r < 3; ++r) {
            const Tally& tl = tallies[k][r];
            const int refused = tl.started - tl.passed;
            std::printf("  attempts with a turn of %s degrees %s: %d, the card matched in %d; "
                        "check refused %d: BPCER %.1f %% (95 %% upper bound %.1f %%)\n",
                        ranges[r],
                        k ? "(estimated without the nose)" : "(as labelled or estimated)", tl.total,
                        tl.started, refused, tl.started ? 100.0 * refused / tl.started : 0.0,
                        100.0 * UpperBound95(refused, tl.started));
            if (r != 0)
                continue; // the reasons and misses of the whole range only
            for (const auto& [w, n] : tl.why)
                std::printf("   refused: %s: %d\n", w.c_str(), n);
            if (!tl.missed.empty())
                PrintDistribution("best parallax of the refused attempts", tl.missed);
        }
}

void RealTurns(Engine& engine, Geometry& geometry, const std::vector<double>& orlYaw,
               const QString& calib, const QString& poses, const LivenessCheck::Limits& limits,
               std::mt19937& rng) {
    std::printf("\n3. Real head turns of the size a prompted person makes (limits: turn %.3f, "
                "frontal %.3f)\n",
                limits.turnParallax, limits.frontalParallax);
    if (!orlYaw.empty())
        PrintDistribution("ORL: estimated yaw of the most-turned picture", orlYaw);
    if (QDir(calib).exists())
        RealTurnSet(engine, "colour set (several photos per person, yaw estimated)",
                    LoadRealTurns(geometry, calib, false), limits, rng);
    else
        std::printf(" colour set: skipped, no folder %s\n", qPrintable(calib));
    if (!poses.isEmpty() && QDir(poses).exists())
        RealTurnSet(engine, "multi-pose set (yaw from the file names)",
                    LoadRealTurns(geometry, poses, true), limits, rng);
    else
        std::printf(" multi-pose set: skipped (give --poses DIR or QV_LIVENESS_POSES)\n");
}

// Real people on video: every sampled frame (one per 150 ms, the rate frames are compared)
// whose head is within 10 degrees of the person's median pose starts a check, asked the way the
// head turns most in the window that follows, and again asked the other way. The starts of one
// video overlap, so they are not independent trials; the table is by the largest turn in the
// window.
void RealVideos(Geometry& geometry, const QString& dir, const LivenessCheck::Limits& limits) {
    std::printf("\n6. Real people on video, not prompted (limits: turn %.3f, frontal %.3f)\n",
                limits.turnParallax, limits.frontalParallax);
    const QStringList files =
        dir.isEmpty() ? QStringList()
                      : QDir(dir).entryList({"*.mp4", "*.avi", "*.webm", "*.mkv", "*.mov"},
                                            QDir::Files, QDir::Name);
    if (files.isEmpty()) {
        std::printf(" skipped (give --videos DIR or QV_LIVENESS_VIDEOS)\n");
        return;
    }
    const std::vector<std::pair<double, double>> bins = {{0, 10}, {10, 20}, {20, 30}, {30, 90}};
    for (const QString& file : files) {
        cv::VideoCapture video(QDir(dir).filePath(file).toStdString());
        video.set(cv::CAP_PROP_ORIENTATION_AUTO, 1); // a phone's upright video stays upright
        const double fps = video.get(cv::CAP_PROP_FPS);
        if (!video.isOpened() || !(fps > 1)) {
            std::printf(" %s: not readable\n", qPrintable(file));
            continue;
        }
        struct Sample {
            qint64 ms;
            LivenessFrame frame;
            double yaw = 0; // estimated, when the frame has landmarks
        };
        std::vector<Sample> samples;
        cv::Mat bgr, rgb;
        qint64 nextMs = 0;
        for (int i = 0; video.read(bgr); ++i) {
            const auto ms = static_cast<qint64>(i * 1000.0 / fps);
            if (ms < nextMs)
                continue;
            nextMs += 150;
            cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
            const QImage img(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step),
                             QImage::Format_RGB888);
            // The landmarks are taken before the next frame is read into the same buffer.
            Sample smp{ms, geometry.frame(img)};
            if (smp.frame.hasLandmarks)
                smp.yaw = EstimateYaw(smp.frame.points);
            samples.push_back(smp);
        }
        struct Tally {
            int n = 0, passed = 0;
            std::vector<double> parallax;
        };
        // The person's own facing pose: the median of the video (a camera beside the screen sees
        // the person looking at it turned a little).
        std::vector<double> yaws;
        for (const Sample& smp : samples)
            if (smp.frame.hasLandmarks)
                yaws.push_back(smp.yaw);
        const double facing = Percentile(yaws, 50);
        std::vector<Tally> asked(bins.size()), other(bins.size());
        std::map<std::string, int> why;
        int starts = 0;
        for (size_t s = 0; s < samples.size(); ++s) {
            const Sample& st = samples[s];
            if (st.frame.faceCount != 1 || !st.frame.hasLandmarks || std::abs(st.yaw - facing) > 10)
                continue;
            size_t end = s + 1;
            double turn = 0;
            for (; end < samples.size() && samples[end].ms - st.ms <= limits.windowMs; ++end)
                if (samples[end].frame.hasLandmarks &&
                    std::abs(samples[end].yaw - st.yaw) > std::abs(turn))
                    turn = samples[end].yaw - st.yaw;
            if (end >= samples.size())
                break; // the window runs past the video's end
            ++starts;
            size_t bin = 0;
            while (bin + 1 < bins.size() && std::abs(turn) >= bins[bin].second)
                ++bin;
            for (const bool same : {true, false}) {
                const bool left = (turn >= 0) == same; // positive yaw: the person's left
                LivenessCheck check(left ? TurnDirection::Left : TurnDirection::Right, st.frame,
                                    st.ms, limits);
                for (size_t k = s + 1; k <= end; ++k) // end < samples.size(): checked above
                    if (check.step(samples[k].frame, samples[k].ms) !=
                        LivenessCheck::Verdict::Running)
                        break;
                if (check.verdict() == LivenessCheck::Verdict::Running)
                    check.step(LivenessFrame{}, st.ms + limits.windowMs + 1);
                Tally& t = (same ? asked : other)[bin];
                ++t.n;
                t.parallax.push_back(check.bestParallax());
                if (check.verdict() == LivenessCheck::Verdict::Passed)
                    ++t.passed;
                else if (same)
                    ++why[LivenessCheck::describe(check.failure())];
            }
        }
        std::printf(" %s: %zu frames sampled, %zu with landmarks, median yaw %.0f degrees; %d "
                    "starts within 10 degrees of it\n",
                    qPrintable(file), samples.size(), yaws.size(), facing, starts);
        PrintDistribution("yaw, degrees", yaws);
        for (size_t b = 0; b < bins.size(); ++b) {
            if (asked[b].n == 0)
                continue;
            std::printf("  largest turn %2.0f-%2.0f degrees: %3d starts; asked that way passed %3d "
                        "(%5.1f %%), asked the other way passed %3d\n",
                        bins[b].first, bins[b].second, asked[b].n, asked[b].passed,
                        100.0 * asked[b].passed / asked[b].n, other[b].passed);
            char label[64];
            std::snprintf(label, sizeof label, "  parallax the way it turned, %2.0f-%2.0f",
                          bins[b].first, bins[b].second);
            PrintDistribution(label, asked[b].parallax);
        }
        for (const auto& [w, n] : why)
            std::printf("   refused when asked the way it turned: %s: %d\n", w.c_str(), n);
    }
}

// Many attacks of each kind with random amplitudes, through the cheaper pipeline.
void ManyAttacks(Engine& engine, Geometry& geometry, const QString& calib, int many,
                 const QList<int>& only, const LivenessCheck::Limits& limits, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<QImage> sources;
    if (QDir(calib).exists())
        for (const auto& p : Load(calib, 1, 100000))
            sources.push_back(p.images.front());
    if (sources.empty()) {
        std::printf("\n4. Many attacks: skipped, no colour photos at %s\n", qPrintable(calib));
        return;
    }
    std::uniform_real_distribution<double> unit(0, 1);
    const auto in = [&](double lo, double hi) { return lo + (hi - lo) * unit(rng); };

    // The cheaper pipeline against the engine on the same frames.
    int checked = 0, sameCount = 0, sameLandmarks = 0;
    double worst = 0;
    for (size_t i = 0; i < sources.size() && checked < 40; ++i) {
        const QImage frame =
            FlatFrame(sources[i], 300, Pose{in(-45, 45), in(-25, 25), in(-15, 15), 0, 0, 1});
        const LivenessFrame g = geometry.frame(frame), e = engine.frame(frame, false);
        ++checked;
        sameCount += g.faceCount == e.faceCount;
        if (g.hasLandmarks && e.hasLandmarks) {
            ++sameLandmarks;
            for (int k = 0; k < FaceLandmarks::kCount; ++k)
                worst = std::max({worst, std::abs(double(g.points.x[k]) - e.points.x[k]),
                                  std::abs(double(g.points.y[k]) - e.points.y[k])});
        }
    }
    std::printf("\n4. Many attacks (%d per kind, %zu different photos; the engine's detector and "
                "landmark files on every frame, every frame taken as matching the card)\n",
                many, sources.size());
    std::printf(" the pipeline against the engine on %d frames: face counts equal in %d, both with "
                "landmarks in %d, landmarks differ by at most %.4f px\n",
                checked, sameCount, sameLandmarks, worst);

    const auto sweep = [](const QImage& pic, double height, const std::vector<Pose>& held,
                          bool screen) {
        std::vector<QImage> out;
        for (const Pose& p : held)
            out.push_back(FlatFrame(pic, height, p, screen ? 1.1 : 1.0));
        return out;
    };
    const auto turnPoses = [&](double sign) {
        const double a = in(20, 50), pitch = in(-8, 8);
        std::vector<Pose> p;
        for (const double f : {0.0, 0.33, 0.67, 1.0, 0.67, 0.33, 0.0, 0.0})
            p.push_back({sign * a * f, pitch * f, 0, in(-4, 4), in(-4, 4), 1});
        return p;
    };
    struct Kind {
        const char* name;
        bool card, screen;
        std::function<std::vector<Pose>(double sign)> poses;
    };
    const std::vector<Kind> kinds = {
        {"card held up (moving, tilting, turned)", true, false,
         [&](double s) {
             const double yaw = in(25, 45), pitch = in(5, 20), roll = in(0, 12), dx = in(0, 60);
             const double phase = in(0, 6.28);
             std::vector<Pose> p;
             for (int i = 0; i < 10; ++i)
                 p.push_back({s * yaw * std::sin(phase + i * 0.7), pitch * std::sin(i * 1.1),
                              roll * std::sin(i * 0.5), dx * std::sin(i * 0.9), 0, 1});
             return p;
         }},
        {"printed photo held still", false, false,
         [&](double) {
             std::vector<Pose> p;
             for (int i = 0; i < 8; ++i)
                 p.push_back({in(-2, 2), in(-2, 2), in(-1, 1), in(-3, 3), in(-3, 3), 1});
             return p;
         }},
        {"printed photo tilted (pitch, roll)", false, false,
         [&](double) {
             const double pitch = in(15, 35), roll = in(5, 25), phase = in(0, 6.28);
             std::vector<Pose> p;
             for (int i = 0; i < 8; ++i)
                 p.push_back(
                     {0, pitch * std::sin(phase + i * 0.8), roll * std::sin(phase + i * 0.6)});
             return p;
         }},
        {"printed photo turned the asked way", false, false,
         [&](double s) { return turnPoses(s); }},
        {"printed photo turned the other way", false, false,
         [&](double s) { return turnPoses(-s); }},
        {"printed photo moved and scaled", false, false,
         [&](double) {
             const double dx = in(20, 80), dy = in(5, 30), sc = in(0.1, 0.3);
             std::vector<Pose> p;
             for (int i = 0; i < 8; ++i)
                 p.push_back({0, 0, 0, dx * std::sin(i * 0.7), dy * std::sin(i * 1.0),
                              1 + sc * std::sin(i * 0.5)});
             return p;
         }},
        {"screen replay of the photo, turned", false, true, [&](double s) { return turnPoses(s); }},
    };
    const FrameSource see = [&geometry](const QImage& img) { return geometry.frame(img); };
    for (size_t kindIndex = 0; kindIndex < kinds.size(); ++kindIndex) {
        const Kind& k = kinds[kindIndex];
        if (!only.isEmpty() && !only.contains(static_cast<int>(kindIndex) + 1))
            continue;
        // Each kind after the first draws from its own sequence, so that kinds can run apart
        // (the first goes on with the sequence of the check above).
        if (kindIndex > 0)
            rng.seed(seed + 1000 * static_cast<unsigned>(kindIndex + 1));
        int started = 0, passed = 0;
        std::vector<double> best;
        std::map<std::string, int> why;
        for (int i = 0; i < many; ++i) {
            const QImage& src = sources[static_cast<size_t>(i) % sources.size()];
            const QImage shown = k.card     ? qv::faces::MakeCard(src)
                                 : k.screen ? ScreenPicture(src)
                                            : src;
            const double height = k.card ? in(80, 200) * 1.6 : in(250, 350);
            const TurnDirection asked = rng() % 2 ? TurnDirection::Left : TurnDirection::Right;
            const std::vector<Pose> held = k.poses(asked == TurnDirection::Left ? 1 : -1);
            const AttemptResult r = RunAttempt(
                see, sweep(shown, height, {Pose{}}, k.screen),
                [&](TurnDirection) { return sweep(shown, height, held, k.screen); }, asked, limits);
            if (!r.started)
                continue;
            ++started;
            best.push_back(r.bestParallax);
            if (r.verdict == LivenessCheck::Verdict::Passed)
                ++passed;
            else
                ++why[LivenessCheck::describe(r.failure)];
        }
        std::printf("  %-40s attempts %3d, face found %3d, passed %2d: APCER %.2f %% (95 %% upper "
                    "bound %.2f %%)\n",
                    k.name, many, started, passed, started ? 100.0 * passed / started : 0.0,
                    100.0 * UpperBound95(passed, started));
        PrintDistribution("    best parallax the asked way", best);
        for (const auto& [w, n] : why)
            std::printf("      refused: %s: %d\n", w.c_str(), n);
    }
    std::printf(" pipeline: %.1f ms per frame over %d frames\n",
                geometry.frames ? geometry.ms / geometry.frames : 0.0, geometry.frames);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString orl = QStringLiteral(QV_SHARED_DIR "/faces/orl");
    QString calib = QStringLiteral(QV_SHARED_DIR "/faces/calib");
    QString posesDir = qEnvironmentVariable("QV_LIVENESS_POSES");
    QString videosDir = qEnvironmentVariable("QV_LIVENESS_VIDEOS");
    int photos = 20, attacks = 20, many = 300;
    QList<int> kindList; // part 4: only these attack kinds (1-7)
    unsigned seed = 24;
    LivenessCheck::Limits limits;
    int part = 0; // 0: all, else that part only (and the time)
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
        else if (args[i] == "--many")
            many = args[i + 1].toInt();
        else if (args[i] == "--kinds")
            for (const QString& k : args[i + 1].split(u','))
                kindList << k.toInt();
        else if (args[i] == "--poses")
            posesDir = args[i + 1];
        else if (args[i] == "--videos")
            videosDir = args[i + 1];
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
    const FrameSource seeEngine = [&engine](const QImage& img) { return engine.frame(img, true); };

    // ---- Part 1: distributions -----------------------------------------------------------
    const auto orlPersons =
        part == 4 || part == 6 ? std::vector<PersonPictures>{} : Load(orl, 10, 1000);
    std::vector<double> realP, realR, sameP; // per person: the most-turned picture
    std::vector<double> orlYaw;              // per person: estimated yaw of the most-turned picture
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
        double maxP = 0, maxR = 0, maxH = 0, maxYaw = 0;
        const double refYaw = EstimateYaw(frames[static_cast<size_t>(ref)].points);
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
            if (std::abs(par) > std::abs(maxP)) {
                maxP = par;
                maxYaw = std::abs(EstimateYaw(frames[i].points) - refYaw);
            }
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
        orlYaw.push_back(maxYaw);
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
    for (const QImage& src : part > 1 ? std::vector<QImage>{} : flatSources) {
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
    if (part == 0 || part == 1) {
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
            std::printf(
                "  projective parallax >= %.3f: real most-turned %5.1f %%, flat poses %5.2f "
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
        std::printf(" flat picture, worst pose per picture: share at or above a turn threshold:\n");
        for (const double t : {0.05, 0.055, 0.06, 0.065, 0.07, 0.075, 0.08})
            std::printf("  >= %.3f: flat poses %5.2f %%, flat worst per picture %5.2f %%\n", t,
                        Share(flatP, t), Share(flatMaxP, t));
    } // part 1

    // ---- Part 2: attempts ----------------------------------------------------------------
    std::vector<double> promptToPass; // genuine ORL passes: compared frames after the prompt
    if (part == 0 || part == 2) {
        std::printf("\n2. Attempts through the check (limits: turn %.3f, frontal %.3f, window %lld "
                    "ms, a compared frame every 150 ms)\n",
                    limits.turnParallax, limits.frontalParallax,
                    static_cast<long long>(limits.windowMs));
        std::uniform_real_distribution<double> jitter(-4, 4);
        // Genuine: frontal, the person's pictures turned the way of the most-turned one, in order,
        // then frontal again.
        int gTotal = 0, gPass = 0, gNotStarted = 0;
        std::map<std::string, int> gFailures;
        for (const auto& g : genuine) {
            if (g.turned.empty())
                continue;
            const auto most = std::max_element(
                g.turned.begin(), g.turned.end(),
                [](const auto& a, const auto& b) { return std::abs(a.first) < std::abs(b.first); });
            const TurnDirection asked =
                most->first >= 0 ? TurnDirection::Left : TurnDirection::Right;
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
            const AttemptResult r = RunAttempt(seeEngine, before, after, asked, limits);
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
                const std::vector<QImage> before = {FlatFrame(shown, h, {}),
                                                    FlatFrame(shown, h, {})};
                const AttemptResult r = RunAttempt(
                    seeEngine, before, [&](TurnDirection d) { return k.frames(shown, d); }, asked,
                    limits);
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

    } // part 2

    // ---- Part 3: real turns of the size a prompted person makes -----------------------------
    Geometry geometry;
    if (!geometry.open(QV_BIN_DIR)) {
        std::fprintf(stderr, "the engine's detector and landmark files are not usable\n");
        return 1;
    }
    if (part == 0 || part == 3)
        RealTurns(engine, geometry, orlYaw, calib, posesDir, limits, rng);

    // ---- Part 4: many attacks ---------------------------------------------------------------
    if (part == 0 || part == 4)
        ManyAttacks(engine, geometry, calib, many, kindList, limits, seed);

    // ---- Part 6: real people on video ------------------------------------------------------
    if (part == 0 || part == 6)
        RealVideos(geometry, videosDir, limits);

    // ---- Part 5: time -------------------------------------------------------------------
    std::printf("\n5. Time\n");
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
