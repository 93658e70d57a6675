#include "service_client.h"

#include "core/prompter.h"
#include "service_wire.h"

#include "core/logging.h"
#include <QRegularExpression>
#include <nlohmann/json.hpp>

namespace qv {

namespace {

// An answer holds one object of plain members; anything nested deeper is no answer of the
// service.
constexpr int kMaxAnswerDepth = 32;

// A member as text: a string's value, a number's written form, nothing for null or absent. Any
// other value is no answer the station can take.
QString memberText(const nlohmann::json& answer, const char* name) {
    const auto it = answer.find(name);
    if (it == answer.end() || it->is_null())
        return {};
    if (it->is_string())
        return QString::fromStdString(it->get_ref<const std::string&>());
    if (it->is_number())
        return QString::fromStdString(it->dump());
    throw ServiceAnswerError(
        QStringLiteral("服务应答格式错误：成员“%1”不是文本或数字。").arg(QLatin1String(name)));
}

std::optional<int32_t> decimalInteger(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]{1,10}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const int v = text.toInt(&ok);
    return ok ? std::optional<int32_t>(v) : std::nullopt;
}

class InFlight {
public:
    explicit InFlight(bool& flag) : flag_(flag) { flag_ = true; }
    ~InFlight() { flag_ = false; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    bool& flag_;
};

} // namespace

ServiceClient::ServiceClient(Deps deps, ServiceSettings settings)
    : deps_(deps), settings_(std::move(settings)) {}

void ServiceClient::queryAtStartUp() {
    deps_.service.ServiceOnline = QueryService(QStringLiteral("regist"));
    qCInfo(lcOnline) << "service online" << deps_.service.ServiceOnline;
}

bool ServiceClient::QueryService(const QString& action) {
    ServiceState& st = deps_.service;
    if (st.queryInFlight) {
        qCWarning(lcOnline).noquote() << "query" << action << "refused: another is in flight";
        return false;
    }

    HttpRequest request;
    request.method = "POST";
    request.url = settings_.queryUrl();
    request.body = buildQueryBody(action, deps_.comparisonCount, st.FeedbackText, deps_.machineId);
    request.timeout = settings_.timeout;
    request.sameOriginRedirectsOnly = true;
    if (WaitingIndicator* waiting = deps_.waiting)
        request.whileWaiting = [waiting] { waiting->keepAlive(); };

    HttpResponse response;
    {
        // The timers rest and the waiting window stays up for the exchange only: every box below
        // comes after both, with the video running again.
        InFlight inFlight(st.queryInFlight);
        if (deps_.waiting)
            deps_.waiting->showWaiting();
        qCInfo(lcOnline).noquote() << "query" << action << "to" << request.url.toDisplayString();
        response = deps_.transport.send(request);
        if (deps_.waiting)
            deps_.waiting->closeWaiting();
    }

    if (!response.transferred()) {
        qCWarning(lcOnline).noquote() << "query" << action << "failed:" << response.error;
        deps_.prompter.warning(QStringLiteral("错误信息"), QStringLiteral("网络通信故障！"),
                               PromptOwner::MainWindow);
        return false;
    }
    if (response.status != 200) {
        qCWarning(lcOnline) << "query" << action << "answered with status" << response.status;
        deps_.prompter.error(QStringLiteral("错误"), QStringLiteral("网络通信异常！"));
        return false;
    }
    const bool isJson = takeAnswer(response.body);
    if (!isJson)
        qCWarning(lcOnline).noquote() << "query" << action << "answer is no JSON";
    return isJson;
}

bool ServiceClient::takeAnswer(const QByteArray& body) {
    QByteArray text = QString::fromUtf8(body).toUtf8();
    if (text.startsWith("\xEF\xBB\xBF"))
        text.remove(0, 3);
    bool tooDeep = false;
    const nlohmann::json answer = nlohmann::json::parse(
        text.constBegin(), text.constEnd(),
        [&](int depth, nlohmann::json::parse_event_t, const nlohmann::json&) {
            tooDeep = tooDeep || depth > kMaxAnswerDepth;
            return !tooDeep; // nothing more is kept once it is too deep
        },
        false);
    // Discarded means no JSON at all; what the bound cut off reads as null.
    if (answer.is_discarded())
        return false;
    if (tooDeep)
        throw ServiceAnswerError(
            QStringLiteral("服务应答格式错误：应答嵌套超过%1层。").arg(kMaxAnswerDepth));
    if (!answer.is_object())
        throw ServiceAnswerError(QStringLiteral("服务应答格式错误：应答不是JSON对象。"));

    ServiceState& st = deps_.service;
    if (const QString dll = memberText(answer, "dll_url"); !dll.isEmpty()) {
        if (const auto url = decipherComponentUrl(dll, settings_.componentKey))
            st.ComponentUpdateUrl = *url;
        else
            qCWarning(lcOnline) << "dll_url cannot be deciphered, the earlier address stays";
    }
    st.ServiceMessage = memberText(answer, "emsg");
    if (const QString ver = memberText(answer, "app_ver");
        !ver.isEmpty() && ver != QLatin1String("0")) {
        const auto v = decimalInteger(ver);
        if (!v)
            throw ServiceAnswerError(
                QStringLiteral("服务应答格式错误：版本号“%1”不是有效的整数。").arg(ver.left(40)));
        st.OfferedAppVersion = *v;
    }
    if (const QString url = memberText(answer, "app_url"); !url.isEmpty())
        st.AppUpdateUrl = url;
    if (const QString reply = memberText(answer, "adv_reply"); !reply.isEmpty())
        st.FeedbackReply = reply;
    return true;
}

} // namespace qv
