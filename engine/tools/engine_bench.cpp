// engine-bench: accuracy and latency of the face engine through its five entry points.
// Usage: engine-bench FACES_DIR [--frames N] [--cards N] [--scores FILE]
//   FACES_DIR holds a sub-folder per person. Each person's first picture becomes the card
//   photo, the next N (default all) become camera frames with the face at varying places and
//   sizes. Every card (or the first N) is compared with every frame. Run it in the folder of the
//   engine files; --scores writes each pair's label (1 same person) and score.
#include "engine_loader.h"
#include "face_images.h"

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// CPU time of this thread: on a shared machine it shows the engine's own cost.
double ThreadMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void PrintLatency(const char* name, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%-34s no calls\n", name);
        return;
    }
    std::sort(v.begin(), v.end());
    const double median = v[v.size() / 2];
    const double p95 = v[std::min(v.size() - 1, static_cast<size_t>(0.95 * v.size()))];
    std::printf("%-34s median %7.2f ms   p95 %7.2f ms   (%zu calls)\n", name, median, p95,
                v.size());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: engine-bench FACES_DIR [--frames N] [--cards N] [--scores FILE]\n");
        return 2;
    }
    int framesPerPerson = 1000;
    size_t cardLimit = 100000;
    QString scoresFile;
    for (int i = 2; i + 1 < argc; i += 2) {
        const QString opt = argv[i];
        if (opt == "--frames")
            framesPerPerson = std::max(1, std::atoi(argv[i + 1]));
        else if (opt == "--cards")
            cardLimit = std::max(1, std::atoi(argv[i + 1]));
        else if (opt == "--scores")
            scoresFile = argv[i + 1];
    }
    const auto persons = qv::faces::ListPersons(argv[1]);
    if (persons.size() < 2) {
        std::fprintf(stderr, "engine-bench: %s needs at least two person folders\n", argv[1]);
        return 2;
    }

    char cwd[4096] = {};
    if (!getcwd(cwd, sizeof cwd))
        return 2;
    qv::EngineEntryPoints engine;
    const std::string lib =
        QCoreApplication::applicationDirPath().toStdString() + "/libquorvant.so";
    if (!engine.open(lib)) {
        std::fprintf(stderr, "engine-bench: cannot load %s: %s\n", lib.c_str(), dlerror());
        return 2;
    }
    void* handle = nullptr;
    const auto t0 = Clock::now();
    const int initCode = engine.init(&handle);
    const double initMs = Ms(t0, Clock::now());
    if (initCode != 0) {
        std::fprintf(stderr, "engine-bench: initialisation failed [%d] (working folder %s)\n",
                     initCode, cwd);
        return 1;
    }

    // Cards and frames.
    std::mt19937 rng(20240601);
    struct Frame {
        size_t person;
        qv::faces::BgrImage image;
    };
    std::vector<qv::faces::BgrImage> cards;
    std::vector<Frame> frames;
    for (size_t p = 0; p < persons.size(); ++p) {
        cards.emplace_back(qv::faces::MakeCard(QImage(persons[p].images[0])));
        const int n =
            std::min<int>(framesPerPerson, static_cast<int>(persons[p].images.size()) - 1);
        for (int i = 1; i <= n; ++i) {
            const QImage face(persons[p].images[i]);
            std::uniform_int_distribution<int> height(220, 440);
            const int h = height(rng);
            const int w = h * face.width() / std::max(1, face.height());
            std::uniform_int_distribution<int> px(0, 640 - w), py(0, 480 - h);
            const QImage scaled =
                face.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            frames.push_back({p, qv::faces::BgrImage(qv::faces::MakeFrame(
                                     {scaled}, {QRect(px(rng), py(rng), w, h)}))});
        }
    }

    std::vector<double> cardMs, frameMs, compareMs, frameCompareMs, cardCpu, frameCompareCpu;
    std::vector<float> genuine, impostor;
    int cardFailures = 0, frameFailures = 0;
    for (size_t c = 0; c < std::min(cards.size(), cardLimit); ++c) {
        double cpu = ThreadMs();
        auto a = Clock::now();
        const int cardCode = engine.card(handle, &cards[c].image);
        cardMs.push_back(Ms(a, Clock::now()));
        cardCpu.push_back(ThreadMs() - cpu);
        for (const Frame& f : frames) {
            EngineFaceResult face{};
            cpu = ThreadMs();
            a = Clock::now();
            int code = engine.face(handle, 0, const_cast<EngineImage*>(&f.image.image), &face);
            const auto b = Clock::now();
            float score = 0.0f;
            int32_t result = 0;
            if (code == 0)
                code = engine.compare(handle, 0.82f, &score, &result);
            const auto e = Clock::now();
            frameCompareCpu.push_back(ThreadMs() - cpu);
            frameMs.push_back(Ms(a, b));
            compareMs.push_back(Ms(b, e));
            frameCompareMs.push_back(Ms(a, e));
            if (c == 0 && code != 0 && code != 8)
                ++frameFailures;
            // A failed extraction counts as a refusal: score 0.
            if (cardCode != 0 || code != 0)
                score = 0.0f;
            (f.person == c ? genuine : impostor).push_back(score);
        }
        if (cardCode != 0)
            ++cardFailures;
    }
    engine.uninit(handle);

    if (!scoresFile.isEmpty()) {
        QFile out(scoresFile);
        if (out.open(QIODevice::WriteOnly)) {
            for (float s : genuine)
                out.write(QByteArray("1 ") + QByteArray::number(s, 'g', 9) + "\n");
            for (float s : impostor)
                out.write(QByteArray("0 ") + QByteArray::number(s, 'g', 9) + "\n");
        }
    }

    std::sort(genuine.begin(), genuine.end());
    std::sort(impostor.begin(), impostor.end(), std::greater<>());
    std::printf("persons %zu, cards %zu (no face found: %d), frames %zu (no single face: %d)\n",
                persons.size(), cards.size(), cardFailures, frames.size(), frameFailures);
    std::printf("genuine pairs %zu, impostor pairs %zu\n\n", genuine.size(), impostor.size());
    std::printf("%-10s %-12s %-10s %s\n", "FAR", "threshold", "TAR", "");
    for (const double far : {0.01, 0.001, 0.0001}) {
        // Smallest threshold whose false accepts stay within the rate.
        const auto allowed =
            static_cast<size_t>(std::floor(far * static_cast<double>(impostor.size())));
        float t = allowed < impostor.size() ? std::nextafter(impostor[allowed], 2.0f) : 0.0f;
        if (allowed == 0)
            t = std::nextafter(impostor.front(), 2.0f);
        const auto accepted = genuine.end() - std::lower_bound(genuine.begin(), genuine.end(), t);
        std::printf("%-10s %-12.6f %6.2f %%%s\n",
                    QByteArray::number(far * 100, 'g', 3).append(" %").constData(), t,
                    100.0 * static_cast<double>(accepted) / static_cast<double>(genuine.size()),
                    far * static_cast<double>(impostor.size()) < 1.0
                        ? "   (fewer impostor pairs than 1/FAR)"
                        : "");
    }
    // Equal error rate: sweep thresholds over all scores.
    std::vector<float> all(genuine);
    all.insert(all.end(), impostor.begin(), impostor.end());
    std::sort(all.begin(), all.end());
    double eer = 1.0, eerT = 0.0, bestGap = 2.0;
    std::vector<float> imp(impostor);
    std::sort(imp.begin(), imp.end());
    for (float t : all) {
        const double frr = static_cast<double>(std::lower_bound(genuine.begin(), genuine.end(), t) -
                                               genuine.begin()) /
                           static_cast<double>(genuine.size());
        const double far =
            static_cast<double>(imp.end() - std::lower_bound(imp.begin(), imp.end(), t)) /
            static_cast<double>(imp.size());
        if (std::abs(frr - far) < bestGap) {
            bestGap = std::abs(frr - far);
            eer = (frr + far) / 2;
            eerT = t;
        }
    }
    std::printf("EER        %-12.6f %6.2f %%\n", eerT, 100.0 * eer);
    const auto atDefault = genuine.end() - std::lower_bound(genuine.begin(), genuine.end(), 0.82f);
    const auto falseAtDefault =
        std::count_if(impostor.begin(), impostor.end(), [](float s) { return s >= 0.82f; });
    std::printf("at 0.82    TAR %.2f %%, FAR %.4f %%\n\n",
                100.0 * static_cast<double>(atDefault) / static_cast<double>(genuine.size()),
                100.0 * static_cast<double>(falseAtDefault) / static_cast<double>(impostor.size()));
    std::printf("%-34s %7.2f ms\n", "ArcSoft_FIC_InitialEngine", initMs);
    PrintLatency("ArcSoft_FIC_IdCardDataFeatureExtraction", cardMs);
    PrintLatency("ArcSoft_FIC_FaceDataFeatureExtraction", frameMs);
    PrintLatency("ArcSoft_FIC_FaceIdCardCompare", compareMs);
    PrintLatency("frame extraction + compare", frameCompareMs);
    std::printf("thread CPU time:\n");
    PrintLatency("  card extraction", cardCpu);
    PrintLatency("  frame extraction + compare", frameCompareCpu);
    return 0;
}
