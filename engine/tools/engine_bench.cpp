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
//   Every table comes twice: for the comparison the engine had before it learned one (a centre
//   and an axis per network, mapped as then) and for the learned one.
//   --folds K      scores each pair with comparisons fitted without the persons of its two folds
//                  (K folds, east_asian persons spread evenly): accuracy on unseen persons; the
//                  learned one's mapping is calibrated on these scores (0.82 where east_asian
//                  impostors reach 0.01 % of pairs and 0.1 % of attempts)
//   --hold-out S   fits without the persons of the manifest's source S and scores only them
//   --fit F        with --folds: writes the learned comparison fitted on every person of the
//                  run, mapped as calibrated on the folds, as the engine's source F
//                  (engine/src/score_basis.cpp); needs the manifest's groups
//   --dims A,B     the learned comparison's space per network (default: the engine's)
//   --keep A,B     per network, only that many discriminant directions after the whitening
//   --shrink R     added to the within-person variances, times their mean (default 0.1)
//   --weight W     the second network's share of the fused distance (default: the engine's)
//   --centres side|shared   card photos and frames moved by their own centres or one (side)
//   --axis remove|keep      the population axis removed or not (remove)
//   --mirror 1     each card's descriptor averaged with that of its mirror image
//   Without --folds and --hold-out the tables show the previous engine's comparison and this
//   engine's own (fitted on calib: run it on another set).
// Run it in the folder of the engine files.
#include "comparison_fit.h"
#include "engine_loader.h"
#include "face_images.h"
#include "quorvant_measure.h"
#include "score_basis.h"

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
#include <limits>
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
    std::vector<Feature> mirroredCards;       // the card photo mirrored left to right
    std::vector<std::vector<Feature>> frames; // per picture, K each
};

constexpr quint32 kFeaturesMagic = 0x51564655;

bool SaveFeatures(const QString& file, const Features& f) {
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    QDataStream s(&out);
    s << kFeaturesMagic << quint32(f.cards.size());
    for (size_t i = 0; i < f.cards.size(); ++i) {
        s << QList<float>(f.cards[i].begin(), f.cards[i].end())
          << QList<float>(f.mirroredCards[i].begin(), f.mirroredCards[i].end())
          << quint32(f.frames[i].size());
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
    if (magic != kFeaturesMagic || count != pictures)
        return false;
    f.cards.assign(pictures, {});
    f.mirroredCards.assign(pictures, {});
    f.frames.assign(pictures, {});
    for (size_t i = 0; i < pictures; ++i) {
        QList<float> card, mirrored;
        quint32 k = 0;
        s >> card >> mirrored >> k;
        if (k != static_cast<quint32>(attempt))
            return false;
        f.cards[i].assign(card.begin(), card.end());
        f.mirroredCards[i].assign(mirrored.begin(), mirrored.end());
        for (quint32 j = 0; j < k; ++j) {
            QList<float> fr;
            s >> fr;
            f.frames[i].emplace_back(fr.begin(), fr.end());
        }
    }
    return s.status() == QDataStream::Ok;
}

// A score mapping: score = 1 / (1 + exp((d - centre) / width)) of the fused distance d.
struct Mapping {
    double centre, width;
};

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

// previous_comparison.cpp
extern const qv::engine::Comparison kPreviousComparison;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: engine-bench FACES_DIR [--attempt K] [--persons N] [--images N] "
            "[--impostors N] [--seed S] [--latency N] [--cache DIR] "
            "[--features FILE] [--scores FILE] [--qualities FILE] [--fit FILE] "
            "[--folds K] [--hold-out SOURCE] [--dims A,B] [--keep A,B] [--shrink R] [--weight W] "
            "[--centres side|shared] [--axis remove|keep] [--mirror 1]\n");
        return 2;
    }
    int attempt = 8, imagesPerPerson = 1000, latencyPictures = 40, personLimit = 1 << 30, folds = 0;
    size_t impostorSample = 0;
    unsigned seed = 20240601;
    QString scoresFile, cacheDir, featuresFile, qualitiesFile, fitFile, holdOut, fitArguments;
    qv::engine::FitOptions fitOptions;
    fitOptions.dims[0] = kComparison.networks[0].matrix ? kComparison.networks[0].dims : 0;
    fitOptions.dims[1] = kComparison.networks[1].matrix ? kComparison.networks[1].dims : 0;
    fitOptions.secondWeight = kComparison.secondWeight;
    bool mirror = false;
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
        else if (opt == "--hold-out")
            holdOut = val;
        else if (opt == "--dims" || opt == "--shrink" || opt == "--weight" || opt == "--centres" ||
                 opt == "--keep" || opt == "--axis" || opt == "--mirror") {
            fitArguments += opt + " " + val + " ";
            if (opt == "--dims") {
                const QStringList d = val.split(',');
                fitOptions.dims[0] = d.value(0).toInt();
                fitOptions.dims[1] = d.value(1, "-1").toInt();
            } else if (opt == "--keep") {
                const QStringList d = val.split(',');
                fitOptions.keep[0] = d.value(0).toInt();
                fitOptions.keep[1] = d.value(1, "-1").toInt();
            } else if (opt == "--shrink")
                fitOptions.shrink = val.toDouble();
            else if (opt == "--weight")
                fitOptions.secondWeight = val.toDouble();
            else if (opt == "--centres")
                fitOptions.sideCentres = val == "side";
            else if (opt == "--axis")
                fitOptions.removeAxis = val == "remove";
            else
                mirror = val == "1";
        } else {
            std::fprintf(stderr, "engine-bench: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (!fitFile.isEmpty() && (folds == 0 || !holdOut.isEmpty())) {
        std::fprintf(stderr, "engine-bench: --fit calibrates on held-out persons: it needs --folds "
                             "and no --hold-out\n");
        return 2;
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
    QHash<QString, QString> groupOf, sourceOf;
    QFile manifest(root + "/manifest.csv");
    if (manifest.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&manifest);
        const QStringList head = in.readLine().split(',');
        const auto personCol = head.indexOf("person"), groupCol = head.indexOf("group");
        const auto sourceCol = head.indexOf("source");
        while (personCol >= 0 && groupCol >= 0 && !in.atEnd()) {
            const QStringList f = in.readLine().split(',');
            if (f.size() > std::max(personCol, groupCol))
                groupOf.insert(f[personCol].trimmed(), f[groupCol].trimmed());
            if (sourceCol >= 0 && f.size() > std::max(personCol, sourceCol))
                sourceOf.insert(f[personCol].trimmed(), f[sourceCol].trimmed());
        }
    }
    std::vector<QString> group(persons.size()), source(persons.size());
    std::vector<Picture> pictures;
    for (size_t p = 0; p < persons.size(); ++p) {
        group[p] = groupOf.value(persons[p].name);
        source[p] = sourceOf.value(persons[p].name);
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
    if (!kept || !scoreOf || !qualityOf) {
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
        feats.mirroredCards.assign(pictures.size(), {});
        feats.frames.assign(pictures.size(), {});
        std::mt19937 rng(seed);
        std::vector<float> buf(4096);
        QFile qualities(qualitiesFile);
        if (!qualitiesFile.isEmpty() && !qualities.open(QIODevice::WriteOnly | QIODevice::Text))
            std::fprintf(stderr, "engine-bench: cannot write %s\n", qPrintable(qualitiesFile));
        QTextStream qualitiesOut(&qualities);
        for (size_t i = 0; i < pictures.size(); ++i) {
            const QImage face(pictures[i].path);
            const QImage cardImage = qv::faces::MakeCard(face);
            qv::faces::BgrImage card(cardImage), mirrored(cardImage.mirrored(true, false));
            if (engine.card(handle, &card.image) == 0) {
                const int n = kept(handle, 0, buf.data(), static_cast<int32_t>(buf.size()));
                feats.cards[i].assign(buf.begin(), buf.begin() + std::max(0, n));
            }
            if (engine.card(handle, &mirrored.image) == 0) {
                const int n = kept(handle, 0, buf.data(), static_cast<int32_t>(buf.size()));
                feats.mirroredCards[i].assign(buf.begin(), buf.begin() + std::max(0, n));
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
    const auto heldOut = [&](int p) {
        return !holdOut.isEmpty() && source[static_cast<size_t>(p)] == holdOut;
    };
    if (!holdOut.isEmpty() && std::none_of(source.begin(), source.end(),
                                           [&](const QString& s) { return s == holdOut; })) {
        std::fprintf(stderr, "engine-bench: no person of source %s in the manifest\n",
                     qPrintable(holdOut));
        return 2;
    }
    if (fitOptions.dims[0] < 0 || fitOptions.dims[1] < 0 || !(fitOptions.shrink >= 0) ||
        !(fitOptions.secondWeight > 0)) {
        std::fprintf(stderr, "engine-bench: bad --dims, --shrink or --weight\n");
        return 2;
    }
    // The card's descriptor, averaged with that of its mirror image when asked.
    std::vector<Feature> cards(feats.cards);
    if (mirror) {
        for (size_t i = 0; i < cards.size(); ++i) {
            const Feature& m = feats.mirroredCards[i];
            if (cards[i].empty() || m.size() != cards[i].size())
                continue;
            for (const auto& [from, to] :
                 {std::pair<size_t, size_t>{0, kFirstSize}, {kFirstSize, cards[i].size()}}) {
                double la = 0, lb = 0;
                for (size_t j = from; j < to; ++j) {
                    la += static_cast<double>(cards[i][j]) * cards[i][j];
                    lb += static_cast<double>(m[j]) * m[j];
                }
                if (!(la > 0 && lb > 0))
                    continue;
                la = 1.0 / std::sqrt(la);
                lb = 1.0 / std::sqrt(lb);
                for (size_t j = from; j < to; ++j)
                    cards[i][j] = static_cast<float>(0.5 * (cards[i][j] * la + m[j] * lb));
            }
        }
    }

    // Folds: a pair is scored in comparisons fitted without both its persons' folds. Held out:
    // in comparisons fitted without the persons of that source, which alone are scored.
    const int foldCount = folds > 0 ? folds : 1;
    std::vector<int> foldOf(persons.size(), 0);
    if (folds > 0) {
        int east = 0, rest = 0;
        for (size_t p = 0; p < persons.size(); ++p)
            foldOf[p] = (eastAsian(static_cast<int>(p)) ? east++ : rest++) % folds;
    }
    const bool fitting = folds > 0 || !holdOut.isEmpty();
    const auto samplesWithout = [&](int a, int b, const std::vector<Feature>& cardSide) {
        std::vector<qv::engine::FitSample> samples;
        for (size_t i = 0; i < pictures.size(); ++i) {
            const int p = pictures[i].person;
            const int f = foldOf[static_cast<size_t>(p)];
            if ((folds > 0 && (f == a || f == b)) || heldOut(p))
                continue;
            if (!cardSide[i].empty())
                samples.push_back({cardSide[i].data(), p, true, eastAsian(p)});
            for (const Feature& fr : feats.frames[i])
                if (!fr.empty())
                    samples.push_back({fr.data(), p, false, eastAsian(p)});
        }
        return samples;
    };
    // Variant 0: the comparison as the engine had it (a centre and an axis per network), fitted
    // the same way; variant 1: the learned one. Without folds or a held-out source, the previous
    // engine's and this engine's own.
    struct Variant {
        const char* name;
        std::vector<qv::engine::FittedComparison> fitted; // per fold pair (a * K + b)
        std::vector<qv::engine::Comparison> comparison;
        const std::vector<Feature>* cardSide;
    };
    qv::engine::FitOptions previousOptions;
    previousOptions.sideCentres = false;
    previousOptions.centre = kPreviousComparison.centre;
    previousOptions.width = kPreviousComparison.width;
    Variant variants[2] = {{"previous comparison (centre and axis)", {}, {}, &feats.cards},
                           {"learned comparison", {}, {}, &cards}};
    for (int v = 0; v < 2; ++v) {
        Variant& var = variants[v];
        if (!fitting) {
            var.comparison = {v == 0 ? kPreviousComparison : kComparison};
            continue;
        }
        var.fitted.resize(static_cast<size_t>(foldCount * foldCount));
        var.comparison.resize(var.fitted.size());
        for (int a = 0; a < foldCount; ++a) {
            for (int b = a; b < foldCount; ++b) {
                auto f = qv::engine::FitComparison(samplesWithout(a, b, *var.cardSide),
                                                   static_cast<int>(kFirstSize),
                                                   static_cast<int>(QV_MEASURE_FEATURE_SIZE),
                                                   v == 0 ? previousOptions : fitOptions);
                if (f.empty()) {
                    std::fprintf(stderr, "engine-bench: --folds and --hold-out need east_asian "
                                         "persons and others in the manifest\n");
                    return 2;
                }
                var.fitted[static_cast<size_t>(a * foldCount + b)] = f;
                var.fitted[static_cast<size_t>(b * foldCount + a)] = std::move(f);
            }
        }
        for (size_t m = 0; m < var.fitted.size(); ++m)
            var.comparison[m] = var.fitted[m].view();
    }
    // Each descriptor taken once into every comparison space it is scored in: that of its
    // person's fold with each other fold.
    const size_t n = pictures.size();
    struct Projected {
        std::vector<std::vector<float>> cards, frames; // [other fold][picture (* K + frame)]
        int length = 0;
    };
    Projected projected[2];
    for (int v = 0; v < 2; ++v) {
        Projected& pr = projected[v];
        pr.length = qv::engine::ProjectedLength(variants[v].comparison[0]);
        const auto len = static_cast<size_t>(pr.length);
        pr.cards.assign(static_cast<size_t>(foldCount), std::vector<float>(n * len));
        pr.frames.assign(static_cast<size_t>(foldCount),
                         std::vector<float>(n * static_cast<size_t>(attempt) * len));
        for (int b = 0; b < foldCount; ++b) {
            for (size_t i = 0; i < n; ++i) {
                const int a = foldOf[static_cast<size_t>(pictures[i].person)];
                const auto& c = variants[v].comparison[static_cast<size_t>(a * foldCount + b)];
                const Feature& card = (*variants[v].cardSide)[i];
                if (!card.empty())
                    qv::engine::Project(c, card.data(), true, &pr.cards[b][i * len]);
                for (size_t k = 0; k < feats.frames[i].size(); ++k)
                    if (!feats.frames[i][k].empty())
                        qv::engine::Project(c, feats.frames[i][k].data(), false,
                                            &pr.frames[b][(i * attempt + k) * len]);
            }
        }
    }
    // A failed extraction refuses: an infinite distance.
    const auto distance = [&](int v, size_t c, size_t f, size_t k) {
        if ((*variants[v].cardSide)[c].empty() || feats.frames[f][k].empty())
            return std::numeric_limits<double>::infinity();
        const Projected& pr = projected[v];
        const auto len = static_cast<size_t>(pr.length);
        const int cardFold = foldOf[static_cast<size_t>(pictures[c].person)];
        const int frameFold = foldOf[static_cast<size_t>(pictures[f].person)];
        return qv::engine::ProjectedDistance(
            variants[v].comparison[0], &pr.cards[static_cast<size_t>(frameFold)][c * len],
            &pr.frames[static_cast<size_t>(cardFold)][(f * attempt + k) * len]);
    };

    // Rows: which genuine persons and which impostor pairings (card person, frame person).
    struct Row {
        const char* name;
        std::function<bool(int)> genuine;
        std::function<bool(int, int)> impostor;
        Curve pair[2], attempt[2]; // per variant; distances until mapped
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

    // The overall impostor rows take every pair or a seeded sample; the group rows every pair.
    std::vector<char> inSample;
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
    std::vector<std::pair<char, double>> scored; // label and distance of the learned variant
    double worst = std::numeric_limits<double>::infinity();
    QString worstPair;
    for (size_t c = 0; c < n; ++c) {
        const int pc = pictures[c].person;
        for (size_t f = 0; f < n; ++f) {
            const int pf = pictures[f].person;
            if (c == f || (!holdOut.isEmpty() && !(heldOut(pc) && heldOut(pf))))
                continue;
            const bool same = pc == pf;
            const bool sampled = same || inSample.empty() || inSample[c * n + f];
            bool needed = sampled;
            for (const Row& r : rows)
                needed = needed || (!same && r.impostor(pc, pf));
            if (!needed)
                continue;
            for (int v = 0; v < 2; ++v) {
                // Distances: lower is likelier, so the curves hold their negatives until mapped.
                const double pd = distance(v, c, f, 0);
                double ad = pd;
                for (size_t k = 1; k < feats.frames[f].size(); ++k)
                    ad = std::min(ad, distance(v, c, f, k));
                if (v == 1 && !same && ad < worst) {
                    worst = ad;
                    worstPair = persons[static_cast<size_t>(pc)].name + " / " +
                                persons[static_cast<size_t>(pf)].name;
                }
                if (v == 1 && sampled)
                    scored.emplace_back(same ? '1' : '0', pd);
                for (size_t r = 0; r < rows.size(); ++r) {
                    Row& row = rows[r];
                    if (same ? !row.genuine(pc) : !row.impostor(pc, pf))
                        continue;
                    if (!same && r == 0 && !sampled)
                        continue;
                    (same ? row.pair[v].genuine : row.pair[v].impostor)
                        .push_back(static_cast<float>(-pd));
                    (same ? row.attempt[v].genuine : row.attempt[v].impostor)
                        .push_back(static_cast<float>(-ad));
                }
            }
        }
    }
    for (Row& r : rows) {
        for (int v = 0; v < 2; ++v) {
            r.pair[v].sort();
            r.attempt[v].sort();
        }
    }
    // With folds, the learned mapping is calibrated on these scores: 0.82 where east Asian
    // impostors (all, without a manifest) reach 0.01 % of pairs and 0.1 % of attempts, and 0.01
    // at the median impostor pair. Otherwise the engine's own mapping.
    Mapping calibrated{kComparison.centre, kComparison.width};
    if (folds > 0) {
        const Row& r = rows[rows.size() > 1 ? 1 : 0];
        const double pairD = -r.pair[1].thresholdAt(0.0001);
        const double attemptD = -r.attempt[1].thresholdAt(0.001);
        const double limit = std::min(pairD, attemptD);
        const auto& imp = rows[0].pair[1].impostor;
        const double median = imp.empty() ? limit + 1.0 : -imp[imp.size() / 2];
        calibrated.width =
            std::max(1e-3, (median - limit) / (std::log(99.0) + std::log(0.82 / 0.18)));
        calibrated.centre = limit + calibrated.width * std::log(0.82 / 0.18);
        std::printf("calibrated on these pairs: fused distance %.6f at 0.82 (pair %.6f, attempt "
                    "%.6f), mapping centre %.6f, width %.6f\n",
                    limit, pairD, attemptD, calibrated.centre, calibrated.width);
    }
    const Mapping mappings[2] = {
        {variants[0].comparison[0].centre, variants[0].comparison[0].width},
        fitting ? calibrated : Mapping{kComparison.centre, kComparison.width}};
    const auto toScore = [](const Mapping& m, float negDistance) {
        return static_cast<float>(1.0 / (1.0 + std::exp((-negDistance - m.centre) / m.width)));
    };
    for (Row& r : rows) {
        for (int v = 0; v < 2; ++v) {
            for (Curve* curve : {&r.pair[v], &r.attempt[v]}) {
                for (auto* values : {&curve->genuine, &curve->impostor})
                    for (float& x : *values)
                        x = toScore(mappings[v], x);
            }
        }
    }

    if (!scoresFile.isEmpty()) {
        QSaveFile out(scoresFile);
        if (out.open(QIODevice::WriteOnly)) {
            for (const auto& [label, d] : scored)
                out.write(QByteArray(1, label) + ' ' +
                          QByteArray::number(toScore(mappings[1], static_cast<float>(-d)), 'g', 9) +
                          "\n");
        }
        if (!out.commit())
            std::fprintf(stderr, "engine-bench: cannot write %s\n", qPrintable(scoresFile));
    }

    std::printf("faces %s: persons %zu, pictures %zu, %d frames per attempt, seed %u%s\n",
                qPrintable(root), persons.size(), n, attempt, seed,
                cached ? " (features from the cache)" : "");
    if (folds > 0)
        std::printf("scores in comparisons fitted without the pair's persons (%d folds)\n", folds);
    if (!holdOut.isEmpty())
        std::printf("only the persons of source %s, held out of the fit\n", qPrintable(holdOut));
    if (fitting)
        std::printf("learned: dims %d,%d, keep %d,%d, shrink %g, weight %g, %s centres, %s, %s\n",
                    fitOptions.dims[0], fitOptions.dims[1], fitOptions.keep[0], fitOptions.keep[1],
                    fitOptions.shrink, fitOptions.secondWeight,
                    fitOptions.sideCentres ? "side" : "shared",
                    fitOptions.removeAxis ? "axis removed" : "axis kept",
                    mirror ? "cards averaged with their mirror image" : "cards as they are");
    std::printf("no face on the card: %d of %zu; no single face in the frame: %d of %zu\n",
                cardFailures, n, frameFailures, n * static_cast<size_t>(attempt));
    if (!inSample.empty())
        std::printf("overall impostor pairs: a seeded sample of %zu\n", impostorSample);
    for (int v = 0; v < 2; ++v) {
        std::printf("\n## %s\n", variants[v].name);
        PrintHeader("Per pair (card against one frame of another picture)");
        for (const Row& r : rows)
            PrintRow(r.name, r.pair[v]);
        PrintHeader("Per attempt (card against the frames of another picture: any frame accepts)");
        for (const Row& r : rows)
            PrintRow(r.name, r.attempt[v]);
        if (rows.size() > 1) {
            // Where the default threshold would have to sit for the east Asian targets.
            const float pairT = rows[1].pair[v].thresholdAt(0.0001);
            const float attemptT = rows[1].attempt[v].thresholdAt(0.001);
            const float need = std::max(pairT, attemptT);
            std::printf("\neast_asian targets (pair FAR <= 0.01 %%, attempt FAR <= 0.1 %%) need a "
                        "threshold of %.4f (pair %.4f, attempt %.4f): %s\n",
                        need, pairT, attemptT,
                        need <= kThreshold ? "0.82 holds" : "0.82 is too low");
            std::printf("all genuine at that threshold: %s per pair, %s per attempt\n",
                        Percent(rows[2].pair[v].tar(need)).c_str(),
                        Percent(rows[2].attempt[v].tar(need)).c_str());
        }
    }
    std::printf("\n(thr): the lowest score within that false-accept rate; *: fewer impostor pairs "
                "than 1/FAR. worst: the highest impostor score.\n");
    std::printf("closest impostor attempt (learned): distance %.4f (%s)\n", worst,
                qPrintable(worstPair));
    if (!fitting) {
        // The engine's own score and this program's use of its comparison agree.
        double gap = 0.0;
        for (size_t i = 0; i + 1 < n && i < 200; ++i) {
            if (cards[i].empty() || feats.frames[i + 1][0].empty())
                continue;
            const float own = toScore(mappings[1], static_cast<float>(-distance(1, i, i + 1, 0)));
            gap = std::max(gap, static_cast<double>(std::abs(
                                    own - scoreOf(cards[i].data(), feats.frames[i + 1][0].data(),
                                                  QV_MEASURE_FEATURE_SIZE))));
        }
        std::printf("largest gap between the engine's score and this program's: %.2g\n", gap);
    }

    if (!fitFile.isEmpty()) {
        // Fitted on every person of the run, mapped as calibrated on the held-out ones.
        qv::engine::FitOptions options = fitOptions;
        options.centre = calibrated.centre;
        options.width = calibrated.width;
        const auto f =
            qv::engine::FitComparison(samplesWithout(-1, -1, cards), static_cast<int>(kFirstSize),
                                      static_cast<int>(QV_MEASURE_FEATURE_SIZE), options);
        const auto eastCount = std::count_if(group.begin(), group.end(),
                                             [](const QString& g) { return g == "east_asian"; });
        const QString origin =
            QString("%1 persons (%2 east_asian, %3 pictures, %4 frames each) of %5; options:\n// "
                    "%6")
                .arg(persons.size())
                .arg(eastCount)
                .arg(n)
                .arg(attempt)
                .arg(QDir(root).dirName())
                .arg(QString("--attempt %1 --folds %2 %3")
                         .arg(attempt)
                         .arg(folds)
                         .arg(fitArguments)
                         .trimmed());
        if (f.empty() || !qv::engine::WriteComparison(fitFile, f, origin)) {
            std::fprintf(stderr, "engine-bench: cannot fit or write the comparison %s\n",
                         qPrintable(fitFile));
            return 1;
        }
        std::printf("comparison fitted on %s: %s\n", qPrintable(origin), qPrintable(fitFile));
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
