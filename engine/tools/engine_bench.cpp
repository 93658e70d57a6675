// engine-bench: accuracy and latency of the face engine through its five entry points.
// Usage: engine-bench FACES_DIR [--attempt K] [--images N] [--impostors N] [--seed S]
//                    [--latency N] [--cache DIR] [--features FILE] [--scores FILE]
//   FACES_DIR holds a sub-folder per person; a manifest.csv beside them (person,source,group,...)
//   adds figures per group. Every picture of a person becomes a card photo (102 x 126) and an
//   attempt: K camera frames (640 x 480, default 8) with the face at a random place and size,
//   then moved, turned and lit differently. A pair is a card against the first frame of another
//   picture's attempt; an attempt accepts when any of its frames reaches the threshold.
//   --persons N    the first N persons only
//   --images N     at most N pictures per person
//   --impostors N  a seeded sample of N impostor pairs for the overall rows (default: all)
//   --latency N    pictures timed through the entry points (default 40)
//   --cache DIR    keeps the extracted features in DIR, keyed by the engine files and options
//   --features F   reads or writes the features in F whatever the engine files (a score
//                  mapping changed, the features did not)
//   --scores F     writes each pair's label (1 same person) and score
//   --qualities F  writes, for each frame extracted, picture, frame, eye distance, turn and
//                  sharpness (to choose quality gates); only when features are extracted
//   --fit F        writes the score's population basis fitted on every person of the run as the
//                  engine's source F (engine/src/score_basis.cpp); needs the manifest's groups
//   --folds K      scores each pair with a basis fitted without the persons of its two folds
//                  (K folds, east_asian persons spread evenly): accuracy on unseen persons
// Run it in the folder of the engine files.
#include "engine_loader.h"
#include "face_images.h"
#include "quorvant_measure.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QTextStream>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr float kThreshold = 0.82f;
constexpr size_t kFirstSize = QV_MEASURE_FIRST_SIZE;
// Raise when the frames or cards are made differently: cached features then no longer fit.
constexpr int kSynthesisVersion = 2;

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// CPU time of the process, every thread of the engine's included: on a shared machine it shows
// the engine's own cost.
double CpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void PrintLatency(const char* name, std::vector<double> v) {
    if (v.empty()) {
        std::printf("| %-40s | no calls | | |\n", name);
        return;
    }
    std::sort(v.begin(), v.end());
    const double median = v[v.size() / 2];
    const double p95 = v[std::min(v.size() - 1, static_cast<size_t>(0.95 * v.size()))];
    std::printf("| %-40s | %8.2f | %8.2f | %6zu |\n", name, median, p95, v.size());
}

struct Picture {
    int person;
    QString path;
};

using Feature = std::vector<float>;

struct Features {
    std::vector<Feature> cards;               // per picture; empty: no face
    std::vector<std::vector<Feature>> frames; // per picture, K each
};

bool SaveFeatures(const QString& file, const Features& f) {
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    QDataStream s(&out);
    s << quint32(0x51564654) << quint32(f.cards.size());
    for (size_t i = 0; i < f.cards.size(); ++i) {
        s << QList<float>(f.cards[i].begin(), f.cards[i].end()) << quint32(f.frames[i].size());
        for (const Feature& fr : f.frames[i])
            s << QList<float>(fr.begin(), fr.end());
    }
    return out.commit();
}

bool LoadFeatures(const QString& file, size_t pictures, int attempt, Features& f) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QDataStream s(&in);
    quint32 magic = 0, count = 0;
    s >> magic >> count;
    if (magic != 0x51564654 || count != pictures)
        return false;
    f.cards.assign(pictures, {});
    f.frames.assign(pictures, {});
    for (size_t i = 0; i < pictures; ++i) {
        QList<float> card;
        quint32 k = 0;
        s >> card >> k;
        if (k != static_cast<quint32>(attempt))
            return false;
        f.cards[i].assign(card.begin(), card.end());
        for (quint32 j = 0; j < k; ++j) {
            QList<float> fr;
            s >> fr;
            f.frames[i].emplace_back(fr.begin(), fr.end());
        }
    }
    return s.status() == QDataStream::Ok;
}

// The score's population basis (see the engine's score_basis.h).
struct Basis {
    std::vector<float> centre, axis;
};

// Fitted on the pictures of the persons `use` takes: the centre is the mean of every descriptor
// (cards and frames, each network's part scaled to length 1), the axis the east Asian mean minus
// that of the others, scaled to length 1 per network. Empty when a side has no descriptor.
Basis FitBasis(const Features& feats, const std::vector<Picture>& pictures,
               const std::function<bool(int)>& use, const std::function<bool(int)>& eastAsian) {
    size_t length = 0;
    for (const Feature& c : feats.cards)
        length = std::max(length, c.size());
    if (length <= kFirstSize)
        return {};
    const std::pair<size_t, size_t> parts[2] = {{0, kFirstSize}, {kFirstSize, length}};
    std::vector<double> all(length), east(length), other(length);
    double nAll = 0, nEast = 0, nOther = 0;
    auto add = [&](const Feature& f, bool e) {
        if (f.size() != length)
            return;
        for (const auto& [from, to] : parts) {
            double l = 0;
            for (size_t i = from; i < to; ++i)
                l += static_cast<double>(f[i]) * f[i];
            if (!(l > 0))
                return;
            l = 1.0 / std::sqrt(l);
            for (size_t i = from; i < to; ++i) {
                all[i] += f[i] * l;
                (e ? east : other)[i] += f[i] * l;
            }
        }
        nAll += 1;
        (e ? nEast : nOther) += 1;
    };
    for (size_t i = 0; i < pictures.size(); ++i) {
        const int p = pictures[i].person;
        if (!use(p))
            continue;
        add(feats.cards[i], eastAsian(p));
        for (const Feature& f : feats.frames[i])
            add(f, eastAsian(p));
    }
    if (nEast == 0 || nOther == 0)
        return {};
    Basis b{std::vector<float>(length), std::vector<float>(length)};
    for (const auto& [from, to] : parts) {
        double l = 0;
        std::vector<double> axis(length);
        for (size_t i = from; i < to; ++i) {
            b.centre[i] = static_cast<float>(all[i] / nAll);
            axis[i] = east[i] / nEast - other[i] / nOther;
            l += axis[i] * axis[i];
        }
        l = 1.0 / std::sqrt(l);
        for (size_t i = from; i < to; ++i)
            b.axis[i] = static_cast<float>(axis[i] * l);
    }
    return b;
}

bool WriteBasis(const QString& file, const Basis& b, const QString& origin) {
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream s(&out);
    s << "// The score's population basis, written by engine-bench --fit from the descriptors of "
         "the\n// "
      << origin << ".\n// Regenerate it rather than edit it.\n#include \"score_basis.h\"\n\n"
      << "// clang-format off\n";
    auto array = [&](const char* name, const std::vector<float>& v) {
        s << "const float " << name << "[kScoreBasisLength] = {";
        for (size_t i = 0; i < v.size(); ++i) {
            char num[32];
            std::snprintf(num, sizeof num, "%.9g", static_cast<double>(v[i]));
            s << (i % 8 == 0 ? "\n    " : " ") << num << "f,";
        }
        s << "\n};\n";
    };
    array("kScoreCentre", b.centre);
    array("kScoreAxis", b.axis);
    s << "// clang-format on\n";
    s.flush();
    return out.commit();
}

// The frames of one attempt: the first places the picture at random, the others move it.
std::vector<QImage> AttemptFrames(const QImage& face, int k, std::mt19937& rng) {
    std::vector<QImage> frames;
    std::uniform_int_distribution<int> height(220, 440);
    const int h = height(rng);
    const int w = std::max(1, h * face.width() / std::max(1, face.height()));
    std::uniform_int_distribution<int> px(0, std::max(0, 640 - w)), py(0, std::max(0, 480 - h));
    const QRect place(px(rng), py(rng), w, h);
    const QImage scaled = face.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    frames.push_back(qv::faces::MakeFrame({scaled}, {place}));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 1; i < k; ++i) {
        qv::faces::Variation v;
        v.dx = 20 * u(rng);
        v.dy = 15 * u(rng);
        v.scale = 1.0 + 0.1 * u(rng);
        v.roll = 8 * u(rng);
        v.yaw = 0.6 * u(rng);
        v.gain = 1.0 + 0.3 * u(rng);
        v.slope = 0.5 * u(rng);
        frames.push_back(qv::faces::MakeVariedFrame(face, place, v));
    }
    return frames;
}

// Accept rates at a threshold and at fixed false-accept rates.
struct Curve {
    std::vector<float> genuine, impostor; // sorted ascending

    void sort() {
        std::sort(genuine.begin(), genuine.end());
        std::sort(impostor.begin(), impostor.end());
    }
    double tar(float t) const {
        if (genuine.empty())
            return 0.0;
        return static_cast<double>(genuine.end() -
                                   std::lower_bound(genuine.begin(), genuine.end(), t)) /
               static_cast<double>(genuine.size());
    }
    double far(float t) const {
        if (impostor.empty())
            return 0.0;
        return static_cast<double>(impostor.end() -
                                   std::lower_bound(impostor.begin(), impostor.end(), t)) /
               static_cast<double>(impostor.size());
    }
    // Lowest threshold whose false accepts stay within `rate`.
    float thresholdAt(double rate) const {
        if (impostor.empty())
            return 0.0f;
        const auto allowed =
            static_cast<size_t>(std::floor(rate * static_cast<double>(impostor.size())));
        if (allowed >= impostor.size())
            return 0.0f;
        return std::nextafter(impostor[impostor.size() - 1 - allowed], 2.0f);
    }
    double eer() const {
        double best = 2.0, eer = 1.0;
        std::vector<float> all(genuine);
        all.insert(all.end(), impostor.begin(), impostor.end());
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        for (float t : all) {
            const double frr = 1.0 - tar(t), fa = far(t);
            if (std::abs(frr - fa) < best) {
                best = std::abs(frr - fa);
                eer = (frr + fa) / 2;
            }
        }
        return eer;
    }
};

std::string Percent(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f %%", 100.0 * v);
    return b;
}

void PrintHeader(const char* title) {
    std::printf("\n%s\n\n", title);
    std::printf("| %-34s | %7s | %9s | %9s | %9s | %20s | %20s | %8s | %7s |\n", "set", "genuine",
                "impostor", "TAR 0.82", "FAR 0.82", "TAR @FAR 0.1% (thr)", "TAR @FAR 0.01% (thr)",
                "EER", "worst");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(),
                std::string(9, '-').c_str(), std::string(11, '-').c_str(),
                std::string(11, '-').c_str(), std::string(11, '-').c_str(),
                std::string(22, '-').c_str(), std::string(22, '-').c_str(),
                std::string(10, '-').c_str(), std::string(9, '-').c_str());
}

void PrintRow(const char* name, const Curve& c) {
    auto at = [&](double rate) {
        const float t = c.thresholdAt(rate);
        char b[48];
        std::snprintf(b, sizeof b, "%s (%.4f)%s", Percent(c.tar(t)).c_str(), t,
                      rate * static_cast<double>(c.impostor.size()) < 1.0 ? "*" : "");
        return std::string(b);
    };
    std::printf("| %-34s | %7zu | %9zu | %9s | %9s | %20s | %20s | %8s | %7.4f |\n", name,
                c.genuine.size(), c.impostor.size(), Percent(c.tar(kThreshold)).c_str(),
                Percent(c.far(kThreshold)).c_str(), at(0.001).c_str(), at(0.0001).c_str(),
                Percent(c.eer()).c_str(), c.impostor.empty() ? 0.0 : c.impostor.back());
}

QByteArray EngineFilesHash(const QString& dir) {
    QCryptographicHash h(QCryptographicHash::Sha1);
    for (const char* f : {"libquorvant.so", "libquorvant_detect.so", "libquorvant_landmark.so",
                          "libquorvant_feature.so"}) {
        QFile file(dir + "/" + f);
        if (file.open(QIODevice::ReadOnly))
            h.addData(&file);
    }
    return h.result().toHex().left(16);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: engine-bench FACES_DIR [--attempt K] [--persons N] [--images N] "
                     "[--impostors N] [--seed S] [--latency N] [--cache DIR] "
                     "[--features FILE] [--scores FILE] [--qualities FILE] [--fit FILE] "
                     "[--folds K]\n");
        return 2;
    }
    int attempt = 8, imagesPerPerson = 1000, latencyPictures = 40, personLimit = 1 << 30, folds = 0;
    size_t impostorSample = 0;
    unsigned seed = 20240601;
    QString scoresFile, cacheDir, featuresFile, qualitiesFile, fitFile;
    for (int i = 2; i + 1 < argc; i += 2) {
        const QString opt = argv[i];
        const QString val = QString::fromLocal8Bit(argv[i + 1]);
        if (opt == "--attempt")
            attempt = std::max(1, val.toInt());
        else if (opt == "--persons")
            personLimit = std::max(2, val.toInt());
        else if (opt == "--images")
            imagesPerPerson = std::max(2, val.toInt());
        else if (opt == "--impostors")
            impostorSample = val.toULongLong();
        else if (opt == "--seed")
            seed = val.toUInt();
        else if (opt == "--latency")
            latencyPictures = std::max(0, val.toInt());
        else if (opt == "--cache")
            cacheDir = val;
        else if (opt == "--features")
            featuresFile = val;
        else if (opt == "--qualities")
            qualitiesFile = val;
        else if (opt == "--scores")
            scoresFile = val;
        else if (opt == "--fit")
            fitFile = val;
        else if (opt == "--folds")
            folds = std::max(2, val.toInt());
        else {
            std::fprintf(stderr, "engine-bench: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const QString root = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    auto persons = qv::faces::ListPersons(root);
    if (persons.size() > static_cast<size_t>(personLimit))
        persons.resize(static_cast<size_t>(personLimit));
    if (persons.size() < 2) {
        std::fprintf(stderr, "engine-bench: %s needs at least two person folders\n", argv[1]);
        return 2;
    }
    // Groups from the manifest, when there is one.
    QHash<QString, QString> groupOf;
    QFile manifest(root + "/manifest.csv");
    if (manifest.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&manifest);
        const QStringList head = in.readLine().split(',');
        const auto personCol = head.indexOf("person"), groupCol = head.indexOf("group");
        while (personCol >= 0 && groupCol >= 0 && !in.atEnd()) {
            const QStringList f = in.readLine().split(',');
            if (f.size() > std::max(personCol, groupCol))
                groupOf.insert(f[personCol].trimmed(), f[groupCol].trimmed());
        }
    }
    std::vector<QString> group(persons.size());
    std::vector<Picture> pictures;
    for (size_t p = 0; p < persons.size(); ++p) {
        group[p] = groupOf.value(persons[p].name);
        for (qsizetype i = 0; i < std::min<qsizetype>(imagesPerPerson, persons[p].images.size());
             ++i)
            pictures.push_back({static_cast<int>(p), persons[p].images[i]});
    }

    char cwd[4096] = {};
    if (!getcwd(cwd, sizeof cwd))
        return 2;
    qv::EngineEntryPoints engine;
    const QString binDir = QCoreApplication::applicationDirPath();
    const std::string lib = binDir.toStdString() + "/libquorvant.so";
    if (!engine.open(lib)) {
        std::fprintf(stderr, "engine-bench: cannot load %s: %s\n", lib.c_str(), dlerror());
        return 2;
    }
    const auto kept = reinterpret_cast<decltype(&QvMeasure_KeptFeature)>(
        dlsym(engine.library, "QvMeasure_KeptFeature"));
    const auto scoreOf =
        reinterpret_cast<decltype(&QvMeasure_Score)>(dlsym(engine.library, "QvMeasure_Score"));
    const auto qualityOf =
        reinterpret_cast<decltype(&QvMeasure_Quality)>(dlsym(engine.library, "QvMeasure_Quality"));
    const auto scoreWith = reinterpret_cast<decltype(&QvMeasure_ScoreWith)>(
        dlsym(engine.library, "QvMeasure_ScoreWith"));
    if (!kept || !scoreOf || !qualityOf || !scoreWith) {
        std::fprintf(stderr, "engine-bench: %s has no measurement entries\n", lib.c_str());
        return 2;
    }
    void* handle = nullptr;
    double cpu0 = CpuMs();
    const auto t0 = Clock::now();
    const int initCode = engine.init(&handle);
    const double initMs = Ms(t0, Clock::now()), initCpu = CpuMs() - cpu0;
    if (initCode != 0) {
        std::fprintf(stderr, "engine-bench: initialisation failed [%d] (working folder %s)\n",
                     initCode, cwd);
        return 1;
    }

    // Features: from the given file or the cache when they fit, else extracted now.
    if (featuresFile.isEmpty() && !cacheDir.isEmpty()) {
        QCryptographicHash key(QCryptographicHash::Sha1);
        key.addData(EngineFilesHash(binDir));
        key.addData(QString("%1|%2|%3|%4|%5")
                        .arg(root)
                        .arg(attempt)
                        .arg(imagesPerPerson)
                        .arg(seed)
                        .arg(kSynthesisVersion)
                        .toUtf8());
        if (persons.size() < qv::faces::ListPersons(root).size())
            key.addData(QByteArray("|persons ") + QByteArray::number(personLimit));
        QDir().mkpath(cacheDir);
        featuresFile = cacheDir + "/features-" + key.result().toHex().left(20) + ".bin";
    }
    Features feats;
    int cardFailures = 0, frameFailures = 0;
    const bool cached =
        !featuresFile.isEmpty() && LoadFeatures(featuresFile, pictures.size(), attempt, feats);
    if (!cached) {
        feats.cards.assign(pictures.size(), {});
        feats.frames.assign(pictures.size(), {});
        std::mt19937 rng(seed);
        std::vector<float> buf(4096);
        QFile qualities(qualitiesFile);
        if (!qualitiesFile.isEmpty() && !qualities.open(QIODevice::WriteOnly | QIODevice::Text))
            std::fprintf(stderr, "engine-bench: cannot write %s\n", qPrintable(qualitiesFile));
        QTextStream qualitiesOut(&qualities);
        for (size_t i = 0; i < pictures.size(); ++i) {
            const QImage face(pictures[i].path);
            qv::faces::BgrImage card(qv::faces::MakeCard(face));
            if (engine.card(handle, &card.image) == 0) {
                const int n = kept(handle, 0, buf.data(), static_cast<int32_t>(buf.size()));
                feats.cards[i].assign(buf.begin(), buf.begin() + std::max(0, n));
            }
            int k = 0;
            for (const QImage& frame : AttemptFrames(face, attempt, rng)) {
                qv::faces::BgrImage f(frame);
                EngineFaceResult r{};
                Feature feat;
                if (engine.face(handle, 0, &f.image, &r) == 0) {
                    const int n = kept(handle, 1, buf.data(), static_cast<int32_t>(buf.size()));
                    feat.assign(buf.begin(), buf.begin() + std::max(0, n));
                    float q[3] = {};
                    if (qualities.isOpen() && qualityOf(handle, q, 3) == 3)
                        qualitiesOut << i << ' ' << k << ' ' << q[0] << ' ' << q[1] << ' ' << q[2]
                                     << '\n';
                }
                ++k;
                feats.frames[i].push_back(std::move(feat));
            }
            if ((i + 1) % 100 == 0)
                std::fprintf(stderr, "engine-bench: %zu of %zu pictures\n", i + 1, pictures.size());
        }
        if (!featuresFile.isEmpty() && !SaveFeatures(featuresFile, feats))
            std::fprintf(stderr, "engine-bench: cannot write %s\n", qPrintable(featuresFile));
    }
    for (size_t i = 0; i < pictures.size(); ++i) {
        cardFailures += feats.cards[i].empty() ? 1 : 0;
        for (const Feature& f : feats.frames[i])
            frameFailures += f.empty() ? 1 : 0;
    }

    const auto eastAsian = [&](int p) { return group[static_cast<size_t>(p)] == "east_asian"; };
    const auto asian = [&](int p) {
        return eastAsian(p) || group[static_cast<size_t>(p)] == "southeast_asian";
    };

    if (!fitFile.isEmpty()) {
        const Basis b = FitBasis(
            feats, pictures, [](int) { return true; }, eastAsian);
        const auto eastCount = std::count_if(group.begin(), group.end(),
                                             [](const QString& g) { return g == "east_asian"; });
        const QString origin = QString("%1 persons (%2 east_asian, %3 pictures) of %4")
                                   .arg(persons.size())
                                   .arg(eastCount)
                                   .arg(pictures.size())
                                   .arg(QDir(root).dirName());
        if (b.centre.empty() || !WriteBasis(fitFile, b, origin)) {
            std::fprintf(stderr,
                         "engine-bench: cannot fit or write the basis %s (the manifest "
                         "must name east_asian persons and others)\n",
                         qPrintable(fitFile));
            return 1;
        }
        std::printf("basis fitted on %s: %s\n", qPrintable(origin), qPrintable(fitFile));
    }
    // With folds, a pair is scored in a basis fitted without both its persons' folds.
    std::vector<int> foldOf(persons.size(), 0);
    std::vector<Basis> bases;
    if (folds > 0) {
        int east = 0, rest = 0;
        for (size_t p = 0; p < persons.size(); ++p)
            foldOf[p] = (eastAsian(static_cast<int>(p)) ? east++ : rest++) % folds;
        bases.resize(static_cast<size_t>(folds * folds));
        for (int a = 0; a < folds; ++a) {
            for (int b = a; b < folds; ++b) {
                Basis fitted = FitBasis(
                    feats, pictures,
                    [&](int p) {
                        const int f = foldOf[static_cast<size_t>(p)];
                        return f != a && f != b;
                    },
                    eastAsian);
                if (fitted.centre.empty()) {
                    std::fprintf(stderr, "engine-bench: --folds needs east_asian persons and "
                                         "others in the manifest\n");
                    return 2;
                }
                bases[static_cast<size_t>(b * folds + a)] = fitted;
                bases[static_cast<size_t>(a * folds + b)] = std::move(fitted);
            }
        }
    }
    const auto basisFor = [&](int cardPerson, int framePerson) -> const Basis* {
        if (bases.empty())
            return nullptr;
        return &bases[static_cast<size_t>(foldOf[static_cast<size_t>(cardPerson)] * folds +
                                          foldOf[static_cast<size_t>(framePerson)])];
    };

    auto score = [&](const Feature& a, const Feature& b, const Basis* basis) {
        if (a.empty() || b.empty() || a.size() != b.size())
            return 0.0f; // a failed extraction refuses
        const auto length = static_cast<int32_t>(a.size());
        if (basis)
            return scoreWith(a.data(), b.data(), length, basis->centre.data(), basis->axis.data());
        return scoreOf(a.data(), b.data(), length);
    };
    auto attemptScore = [&](const Feature& card, const std::vector<Feature>& frames,
                            const Basis* basis) {
        float best = 0.0f;
        for (const Feature& f : frames)
            best = std::max(best, score(card, f, basis));
        return best;
    };

    // Rows: which genuine persons and which impostor pairings (card person, frame person).
    struct Row {
        const char* name;
        std::function<bool(int)> genuine;
        std::function<bool(int, int)> impostor;
        Curve pair, attempt;
    };
    std::vector<Row> rows;
    rows.push_back({"all", [](int) { return true; }, [](int, int) { return true; }, {}, {}});
    if (!groupOf.isEmpty()) {
        rows.push_back({"east_asian: genuine and impostors",
                        eastAsian,
                        [&](int a, int b) { return eastAsian(a) && eastAsian(b); },
                        {},
                        {}});
        rows.push_back({"all genuine, east_asian impostors",
                        [](int) { return true; },
                        [&](int a, int b) { return eastAsian(a) && eastAsian(b); },
                        {},
                        {}});
        rows.push_back({"asian (east + southeast)",
                        asian,
                        [&](int a, int b) { return asian(a) && asian(b); },
                        {},
                        {}});
        rows.push_back({"other pairings (not both asian)",
                        [](int) { return true; },
                        [&](int a, int b) { return !(asian(a) && asian(b)); },
                        {},
                        {}});
    }

    QFile scoresOut(scoresFile);
    if (!scoresFile.isEmpty() && !scoresOut.open(QIODevice::WriteOnly))
        std::fprintf(stderr, "engine-bench: cannot write %s\n", qPrintable(scoresFile));
    // The overall impostor rows take every pair or a seeded sample; the group rows every pair.
    std::vector<char> inSample;
    const size_t n = pictures.size();
    if (impostorSample > 0 && impostorSample < n * n) {
        inSample.assign(n * n, 0);
        std::mt19937_64 pick(seed);
        std::uniform_int_distribution<size_t> any(0, n * n - 1);
        for (size_t drawn = 0; drawn < impostorSample;) {
            const size_t k = any(pick);
            if (!inSample[k] && pictures[k / n].person != pictures[k % n].person) {
                inSample[k] = 1;
                ++drawn;
            }
        }
    }
    float worst = -1.0f;
    QString worstPair;
    for (size_t c = 0; c < n; ++c) {
        const int pc = pictures[c].person;
        for (size_t f = 0; f < n; ++f) {
            const int pf = pictures[f].person;
            if (c == f)
                continue;
            const bool same = pc == pf;
            const bool sampled = same || inSample.empty() || inSample[c * n + f];
            bool needed = sampled;
            for (const Row& r : rows)
                needed = needed || (!same && r.impostor(pc, pf));
            if (!needed)
                continue;
            const Basis* basis = basisFor(pc, pf);
            const float ps = score(feats.cards[c], feats.frames[f][0], basis);
            const float as = attemptScore(feats.cards[c], feats.frames[f], basis);
            if (!same && as > worst) {
                worst = as;
                worstPair = persons[static_cast<size_t>(pc)].name + " / " +
                            persons[static_cast<size_t>(pf)].name;
            }
            if (scoresOut.isOpen() && sampled)
                scoresOut.write(QByteArray(same ? "1 " : "0 ") + QByteArray::number(ps, 'g', 9) +
                                "\n");
            for (size_t r = 0; r < rows.size(); ++r) {
                Row& row = rows[r];
                if (same ? !row.genuine(pc) : !row.impostor(pc, pf))
                    continue;
                if (!same && r == 0 && !sampled)
                    continue;
                (same ? row.pair.genuine : row.pair.impostor).push_back(ps);
                (same ? row.attempt.genuine : row.attempt.impostor).push_back(as);
            }
        }
    }
    for (Row& r : rows) {
        r.pair.sort();
        r.attempt.sort();
    }

    std::printf("faces %s: persons %zu, pictures %zu, %d frames per attempt, seed %u%s\n",
                qPrintable(root), persons.size(), n, attempt, seed,
                cached ? " (features from the cache)" : "");
    if (folds > 0)
        std::printf("scores in a basis fitted without the pair's persons (%d folds)\n", folds);
    std::printf("no face on the card: %d of %zu; no single face in the frame: %d of %zu\n",
                cardFailures, n, frameFailures, n * static_cast<size_t>(attempt));
    if (!inSample.empty())
        std::printf("overall impostor pairs: a seeded sample of %zu\n", impostorSample);
    PrintHeader("Per pair (card against one frame of another picture)");
    for (const Row& r : rows)
        PrintRow(r.name, r.pair);
    PrintHeader("Per attempt (card against the frames of another picture: any frame accepts)");
    for (const Row& r : rows)
        PrintRow(r.name, r.attempt);
    std::printf("\n(thr): the lowest score within that false-accept rate; *: fewer impostor pairs "
                "than 1/FAR. worst: the highest impostor score.\n");
    std::printf("worst impostor attempt: %.4f (%s)\n", worst, qPrintable(worstPair));
    if (rows.size() > 1) {
        // Where the default threshold would have to sit for the east Asian targets.
        const float pairT = rows[1].pair.thresholdAt(0.001);
        const float attemptT = rows[1].attempt.thresholdAt(0.01);
        const float need = std::max(pairT, attemptT);
        std::printf("east_asian targets (pair FAR <= 0.1 %%, attempt FAR <= 1 %%) need a "
                    "threshold of %.4f (pair %.4f, attempt %.4f): %s\n",
                    need, pairT, attemptT, need <= kThreshold ? "0.82 holds" : "0.82 is too low");
        std::printf("all genuine at that threshold: %s per pair, %s per attempt\n",
                    Percent(rows[2].pair.tar(need)).c_str(),
                    Percent(rows[2].attempt.tar(need)).c_str());
    }

    // Latency through the entry points: a card, then the frames of another picture of the same
    // person, each extracted and compared as the station does.
    std::vector<double> cardMs, frameMs, compareMs, frameCompareMs, cardCpu, frameCompareCpu;
    std::mt19937 lrng(seed + 1);
    for (size_t i = 0; i + 1 < n && cardMs.size() < static_cast<size_t>(latencyPictures); ++i) {
        if (pictures[i].person != pictures[i + 1].person)
            continue;
        qv::faces::BgrImage card(qv::faces::MakeCard(QImage(pictures[i].path)));
        cpu0 = CpuMs();
        auto a = Clock::now();
        engine.card(handle, &card.image);
        cardMs.push_back(Ms(a, Clock::now()));
        cardCpu.push_back(CpuMs() - cpu0);
        for (const QImage& frame : AttemptFrames(QImage(pictures[i + 1].path), attempt, lrng)) {
            qv::faces::BgrImage f(frame);
            EngineFaceResult r{};
            cpu0 = CpuMs();
            a = Clock::now();
            int code = engine.face(handle, 0, &f.image, &r);
            const auto b = Clock::now();
            float s = 0.0f;
            int32_t result = 0;
            if (code == 0)
                code = engine.compare(handle, kThreshold, &s, &result);
            const auto e = Clock::now();
            frameCompareCpu.push_back(CpuMs() - cpu0);
            frameMs.push_back(Ms(a, b));
            if (code == 0)
                compareMs.push_back(Ms(b, e));
            frameCompareMs.push_back(Ms(a, e));
        }
    }
    engine.uninit(handle);

    std::printf("\n| %-40s | %8s | %8s | %6s |\n", "latency (ms)", "median", "p95", "calls");
    std::printf("|%s|%s|%s|%s|\n", std::string(42, '-').c_str(), std::string(10, '-').c_str(),
                std::string(10, '-').c_str(), std::string(8, '-').c_str());
    PrintLatency("ArcSoft_FIC_InitialEngine", {initMs});
    PrintLatency("ArcSoft_FIC_IdCardDataFeatureExtraction", cardMs);
    PrintLatency("ArcSoft_FIC_FaceDataFeatureExtraction", frameMs);
    PrintLatency("ArcSoft_FIC_FaceIdCardCompare", compareMs);
    PrintLatency("frame extraction + compare", frameCompareMs);
    PrintLatency("CPU: initialisation", {initCpu});
    PrintLatency("CPU: card extraction", cardCpu);
    PrintLatency("CPU: frame extraction + compare", frameCompareCpu);
    return 0;
}
