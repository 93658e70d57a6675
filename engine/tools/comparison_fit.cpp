#include "comparison_fit.h"

#include <QCryptographicHash>
#include <QSaveFile>
#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

extern "C" void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
                        double* w, double* work, const int* lwork, int* iwork, const int* liwork,
                        int* info);

namespace qv::engine {

namespace {

// Eigenvectors (columns of `a`, n x n, column-major) and eigenvalues, ascending. Each vector's
// largest component is made positive, so that the same matrix always gives the same numbers.
bool SymmetricEigen(std::vector<double>& a, int n, std::vector<double>& values) {
    values.assign(static_cast<size_t>(n), 0.0);
    int info = 0, lwork = -1, liwork = -1, iworkSize = 0;
    double workSize = 0.0;
    dsyevd_("V", "U", &n, a.data(), &n, values.data(), &workSize, &lwork, &iworkSize, &liwork,
            &info);
    if (info != 0)
        return false;
    lwork = static_cast<int>(workSize);
    liwork = iworkSize;
    std::vector<double> work(static_cast<size_t>(lwork));
    std::vector<int> iwork(static_cast<size_t>(liwork));
    dsyevd_("V", "U", &n, a.data(), &n, values.data(), work.data(), &lwork, iwork.data(), &liwork,
            &info);
    if (info != 0)
        return false;
    for (int c = 0; c < n; ++c) {
        double* v = a.data() + static_cast<size_t>(c) * static_cast<size_t>(n);
        const double* big = std::max_element(
            v, v + n, [](double x, double y) { return std::abs(x) < std::abs(y); });
        if (*big < 0)
            for (int i = 0; i < n; ++i)
                v[i] = -v[i];
    }
    return true;
}

// rows x cols, row-major: the covariance of the rows (cols x cols, full).
std::vector<double> Covariance(const std::vector<double>& rows, int count, int cols) {
    std::vector<double> c(static_cast<size_t>(cols) * static_cast<size_t>(cols));
    cblas_dsyrk(CblasRowMajor, CblasUpper, CblasTrans, cols, count, 1.0 / count, rows.data(), cols,
                0.0, c.data(), cols);
    for (int i = 0; i < cols; ++i)
        for (int j = 0; j < i; ++j)
            c[static_cast<size_t>(i) * cols + j] = c[static_cast<size_t>(j) * cols + i];
    return c;
}

// The written source's last line: the hash of the lines above it.
constexpr const char* kHashLine = "// SHA-256 of the lines above: ";

std::vector<float> ToFloat(const std::vector<double>& v) {
    return {v.begin(), v.end()};
}

} // namespace

Comparison FittedComparison::view() const {
    Comparison c;
    for (int k = 0; k < 2; ++k) {
        const Network& n = networks[k];
        c.networks[k] = {n.from,
                         n.to,
                         n.cardCentre.data(),
                         n.faceCentre.data(),
                         n.axis.empty() ? nullptr : n.axis.data(),
                         n.dims,
                         n.matrix.empty() ? nullptr : n.matrix.data()};
    }
    c.secondWeight = secondWeight;
    c.centre = centre;
    c.width = width;
    return c;
}

FittedComparison FitComparison(const std::vector<FitSample>& samples, int firstSize,
                               int featureSize, const FitOptions& options) {
    // One thread: the numbers do not depend on how the work was split, and small fits do not
    // wait for busy cores.
    openblas_set_num_threads(1);
    FittedComparison fitted;
    fitted.secondWeight = options.secondWeight;
    fitted.centre = options.centre;
    fitted.width = options.width;
    const std::pair<int, int> parts[2] = {{0, firstSize}, {firstSize, featureSize}};
    for (int k = 0; k < 2; ++k) {
        const auto [from, to] = parts[k];
        const int length = to - from;
        // Descriptors scaled to length 1; those with nothing in this part left out.
        std::vector<double> x;
        std::vector<const FitSample*> used;
        for (const FitSample& s : samples) {
            double l = 0.0;
            for (int i = from; i < to; ++i)
                l += static_cast<double>(s.feature[i]) * s.feature[i];
            if (!(l > 1e-24))
                continue;
            l = 1.0 / std::sqrt(l);
            for (int i = from; i < to; ++i)
                x.push_back(s.feature[i] * l);
            used.push_back(&s);
        }
        const int count = static_cast<int>(used.size());
        std::vector<double> all(length), card(length), face(length), east(length), other(length);
        double nCard = 0, nFace = 0, nEast = 0, nOther = 0;
        for (int r = 0; r < count; ++r) {
            const double* row = x.data() + static_cast<size_t>(r) * length;
            auto& side = used[r]->card ? card : face;
            auto& group = used[r]->eastAsian ? east : other;
            for (int i = 0; i < length; ++i) {
                all[i] += row[i];
                side[i] += row[i];
                group[i] += row[i];
            }
            (used[r]->card ? nCard : nFace) += 1;
            (used[r]->eastAsian ? nEast : nOther) += 1;
        }
        if (nCard == 0 || nFace == 0 || (options.removeAxis && (nEast == 0 || nOther == 0)))
            return {};
        FittedComparison::Network& n = fitted.networks[k];
        n.from = from;
        n.to = to;
        n.cardCentre.resize(length);
        n.faceCentre.resize(length);
        std::vector<double> axis(length);
        double axisLength = 0.0;
        for (int i = 0; i < length; ++i) {
            n.cardCentre[i] =
                static_cast<float>(options.sideCentres ? card[i] / nCard : all[i] / count);
            n.faceCentre[i] =
                static_cast<float>(options.sideCentres ? face[i] / nFace : all[i] / count);
            if (options.removeAxis)
                axis[i] = east[i] / nEast - other[i] / nOther;
            axisLength += axis[i] * axis[i];
        }
        if (options.removeAxis) {
            axisLength = 1.0 / std::sqrt(axisLength);
            for (double& a : axis)
                a *= axisLength;
            n.axis = ToFloat(axis);
        }
        // Moved by their side's centre, without the axis part: as the engine moves them.
        for (int r = 0; r < count; ++r) {
            double* row = x.data() + static_cast<size_t>(r) * length;
            const std::vector<float>& centre = used[r]->card ? n.cardCentre : n.faceCentre;
            double along = 0.0;
            for (int i = 0; i < length; ++i) {
                row[i] -= centre[i];
                along += row[i] * axis[i];
            }
            for (int i = 0; i < length; ++i)
                row[i] -= along * axis[i];
        }
        const int dims = options.dims[k] <= 0 ? 0 : std::min(options.dims[k], length);
        if (dims == 0) {
            n.dims = length;
            continue;
        }
        // The principal directions of all descriptors...
        std::vector<double> vectors = Covariance(x, count, length), values;
        if (!SymmetricEigen(vectors, length, values))
            return {};
        std::vector<double> top(static_cast<size_t>(dims) * length); // dims x length
        for (int d = 0; d < dims; ++d)
            std::copy_n(vectors.data() + static_cast<size_t>(length - 1 - d) * length, length,
                        top.data() + static_cast<size_t>(d) * length);
        std::vector<double> z(static_cast<size_t>(count) * dims);
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, dims, length, 1.0, x.data(),
                    length, top.data(), length, 0.0, z.data(), dims);
        // ...and there, how a person's descriptors spread around their mean.
        std::map<int, std::pair<std::vector<double>, int>> means;
        for (int r = 0; r < count; ++r) {
            auto& [sum, c] = means[used[r]->person];
            sum.resize(static_cast<size_t>(dims));
            for (int d = 0; d < dims; ++d)
                sum[d] += z[static_cast<size_t>(r) * dims + d];
            ++c;
        }
        for (int r = 0; r < count; ++r) {
            const auto& [sum, c] = means[used[r]->person];
            for (int d = 0; d < dims; ++d)
                z[static_cast<size_t>(r) * dims + d] -= sum[d] / c;
        }
        std::vector<double> within = Covariance(z, count, dims), spread;
        if (!SymmetricEigen(within, dims, spread))
            return {};
        double mean = 0.0;
        for (double v : spread)
            mean += std::max(0.0, v) / dims;
        // Whitened: directions in which a person's descriptors vary count less.
        std::vector<double> whiten(static_cast<size_t>(dims) * dims); // dims x dims
        for (int d = 0; d < dims; ++d) {
            const double scale = 1.0 / std::sqrt(std::max(0.0, spread[d]) + options.shrink * mean);
            for (int e = 0; e < dims; ++e)
                whiten[static_cast<size_t>(d) * dims + e] =
                    within[static_cast<size_t>(d) * dims + e] * scale;
        }
        // Optionally only the directions in which persons differ most from each other there.
        const int keep = options.keep[k] <= 0 ? dims : std::min(options.keep[k], dims);
        if (keep < dims) {
            std::vector<double> between(static_cast<size_t>(dims) * dims), w(dims), m(dims);
            for (const auto& [person, entry] : means) {
                const auto& [sum, c] = entry;
                for (int d = 0; d < dims; ++d)
                    m[d] = sum[d] / c;
                cblas_dgemv(CblasRowMajor, CblasNoTrans, dims, dims, 1.0, whiten.data(), dims,
                            m.data(), 1, 0.0, w.data(), 1);
                cblas_dsyr(CblasRowMajor, CblasUpper, dims, static_cast<double>(c) / count,
                           w.data(), 1, between.data(), dims);
            }
            for (int i = 0; i < dims; ++i)
                for (int j = 0; j < i; ++j)
                    between[static_cast<size_t>(i) * dims + j] =
                        between[static_cast<size_t>(j) * dims + i];
            std::vector<double> apart;
            if (!SymmetricEigen(between, dims, apart))
                return {};
            std::vector<double> kept(static_cast<size_t>(keep) * dims);
            for (int d = 0; d < keep; ++d)
                std::copy_n(between.data() + static_cast<size_t>(dims - 1 - d) * dims, dims,
                            kept.data() + static_cast<size_t>(d) * dims);
            std::vector<double> product(static_cast<size_t>(keep) * dims);
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, keep, dims, dims, 1.0,
                        kept.data(), dims, whiten.data(), dims, 0.0, product.data(), dims);
            whiten = std::move(product);
        }
        std::vector<double> matrix(static_cast<size_t>(keep) * length);
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, keep, length, dims, 1.0,
                    whiten.data(), dims, top.data(), length, 0.0, matrix.data(), length);
        n.dims = keep;
        n.matrix = ToFloat(matrix);
    }
    return fitted;
}

QByteArray ComparisonSource(const FittedComparison& c, const QString& origin) {
    QByteArray s;
    auto number = [&](double v) {
        char b[40];
        std::snprintf(b, sizeof b, "%.9g", v);
        return QByteArray(b);
    };
    s += "// The engine's comparison, written by engine-bench --fit from the descriptors of "
         "the\n// " +
         origin.toUtf8() +
         ".\n// Regenerate it rather than edit it.\n#include \"score_basis.h\"\n\n";
    s += "// clang-format off\nnamespace {\n\n";
    auto array = [&](const QByteArray& name, const std::vector<float>& v) {
        if (v.empty())
            return;
        s += "const float " + name + "[" + QByteArray::number(qsizetype(v.size())) + "] = {";
        for (size_t i = 0; i < v.size(); ++i)
            s += (i % 8 == 0 ? "\n    " : " ") + number(static_cast<double>(v[i])) + "f,";
        s += "\n};\n";
    };
    const char* names[2] = {"kFirst", "kSecond"};
    for (int k = 0; k < 2; ++k) {
        const auto& n = c.networks[k];
        array(QByteArray(names[k]) + "CardCentre", n.cardCentre);
        array(QByteArray(names[k]) + "FaceCentre", n.faceCentre);
        array(QByteArray(names[k]) + "Axis", n.axis);
        array(QByteArray(names[k]) + "Matrix", n.matrix);
    }
    s += "\n} // namespace\n\nconst qv::engine::Comparison kComparison = {\n"
         "    {";
    for (int k = 0; k < 2; ++k) {
        const auto& n = c.networks[k];
        const QByteArray p = names[k];
        s += (k ? ",\n     {" : "{") + QByteArray::number(n.from) + ", " +
             QByteArray::number(n.to) + ", " + p + "CardCentre, " + p + "FaceCentre, " +
             (n.axis.empty() ? QByteArray("nullptr") : p + "Axis") + ", " +
             QByteArray::number(n.dims) + ", " +
             (n.matrix.empty() ? QByteArray("nullptr") : p + "Matrix") + "}";
    }
    s += "},\n    " + number(c.secondWeight) + ",\n    " + number(c.centre) + ",\n    " +
         number(c.width) + "};\n// clang-format on\n";
    s += kHashLine + QCryptographicHash::hash(s, QCryptographicHash::Sha256).toHex() + "\n";
    return s;
}

bool SourceIsUnedited(const QByteArray& source) {
    const qsizetype at = source.lastIndexOf(kHashLine);
    if (at < 0)
        return false;
    const QByteArray recorded = source.mid(at + qsizetype(std::strlen(kHashLine))).trimmed();
    return recorded ==
           QCryptographicHash::hash(source.left(at), QCryptographicHash::Sha256).toHex();
}

bool WriteComparison(const QString& file, const FittedComparison& c, const QString& origin) {
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(ComparisonSource(c, origin));
    return out.commit();
}

} // namespace qv::engine
