// The hall's page: every value from the server goes in through textContent or an attribute,
// never as markup.
"use strict";

const $ = (id) => document.getElementById(id);

function el(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (className) e.className = className;
  return e;
}

function row(cells) {
  const tr = document.createElement("tr");
  for (const c of cells) {
    if (c instanceof Node) {
      const td = document.createElement("td");
      td.appendChild(c);
      tr.appendChild(td);
    } else {
      tr.appendChild(el("td", c));
    }
  }
  return tr;
}

const resultText = (r) => (r === "PASS" ? "通过" : r ? "未通过" : "未核验");
const resultCell = (r) => el("span", resultText(r), r === "PASS" ? "pass" : r ? "fail" : "none");
const score = (s) => (s === null || s === undefined ? "" : Number(s).toFixed(3));
const onOff = (b) => (b === null || b === undefined ? "" : b ? "开" : "关");

// The rows carry no reason of their own: it follows from the score and the station's settings.
function reason(r) {
  if (r.remark) return r.remark;
  if (r.score === null || Number(r.score) === 0) return "未检测到人脸或超时";
  if (r.threshold !== null && Number(r.score) < Number(r.threshold)) return "相似度低于阈值";
  if (r.liveness) return "活体检测未通过";
  return "未通过";
}

async function getJson(path, params, background) {
  const q = new URLSearchParams(params || {});
  if (background) q.set("auto", "1");
  const s = q.toString();
  const res = await fetch(path + (s ? "?" + s : ""), { credentials: "same-origin" });
  if (res.status === 401) {
    location.assign("/login");
    throw new Error("signed out");
  }
  if (!res.ok) throw new Error((await res.json().catch(() => ({}))).error || res.statusText);
  return res.json();
}

// ---- overview
let chart = null;

function drawChart(quarters) {
  const xs = quarters.map((q) => q[0]);
  const data = [xs, quarters.map((q) => q[1]), quarters.map((q) => q[2])];
  const box = $("chart");
  const width = Math.max(320, box.clientWidth || 800);
  if (typeof uPlot === "undefined") return;
  if (chart) {
    chart.setData(data);
    return;
  }
  const bars = uPlot.paths && uPlot.paths.bars ? uPlot.paths.bars({ size: [0.6, 40] }) : undefined;
  chart = new uPlot(
    {
      width,
      height: 220,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1e3), "Etc/UTC"),
      scales: { x: { time: true } },
      series: [
        { label: "时间", value: "{YYYY}-{MM}-{DD} {HH}:{mm}" },
        { label: "通过", stroke: "#2e7d32", fill: "rgba(46,125,50,0.35)", paths: bars },
        { label: "未通过", stroke: "#c62828", fill: "rgba(198,40,40,0.35)", paths: bars },
      ],
      axes: [
        {
          values: [
            [3600 * 24, "{MM}-{DD}", null, null, null, null, null, null, 1],
            [60, "{HH}:{mm}", "\n{MM}-{DD}", null, null, null, null, null, 1],
          ],
        },
        { label: "人次" },
      ],
    },
    data,
    box,
  );
}

function latestRow(r) {
  const tr = row([r.time, r.station, r.name, r.idsn, resultCell(r.result), score(r.score)]);
  tr.dataset.key = [r.station, r.localId, r.key].join("|");
  return tr;
}

let shownGeneration = -1;

function showOverview(o) {
  // An answer read before the latest news may arrive after it: the newer stays.
  if (o.generation < shownGeneration) return;
  shownGeneration = o.generation;
  $("c-verified").textContent = o.verified;
  $("c-passed").textContent = o.passed;
  $("c-failed").textContent = o.failed;
  $("c-notyet").textContent = o.notYet;
  $("c-results").textContent = o.results;
  const body = $("latest");
  body.replaceChildren(...o.latest.map(latestRow));
  drawChart(o.quarters);
}

async function loadOverview(background) {
  showOverview(await getJson("/api/overview", {}, background));
}

// ---- stations
function showStations(list) {
  $("station-rows").replaceChildren(
    ...list.map((s) => {
      const state = el("span", s.reached ? "在线" : "无法连接", s.reached ? "pass" : "fail");
      const tr = row([
        s.station,
        state,
        s.waiting === null ? "" : s.waiting,
        s.lastResult || "",
        s.results,
        onOff(s.liveness),
        score(s.threshold),
        s.version || "",
        s.lastSeen || "",
      ]);
      if (!s.reached) tr.className = "down";
      return tr;
    }),
  );
}

async function loadStations(background) {
  showStations(await getJson("/api/stations", {}, background));
}

// ---- roster
async function loadRoster(background) {
  const r = await getJson("/api/roster", { q: $("search").value, filter: $("filter").value }, background);
  $("roster-total").textContent = r.total > r.rows.length ? `共 ${r.total} 人，显示前 ${r.rows.length} 人` : `共 ${r.total} 人`;
  $("roster-rows").replaceChildren(
    ...r.rows.map((p) => row([p.position, p.name, p.idsn, resultCell(p.result), p.time || "", p.station || "", p.remark || ""])),
  );
}

// ---- failures
function photo(r, which, caption) {
  const figure = el("figure");
  const q = new URLSearchParams({ station: r.station, id: String(r.localId), time: r.key, which });
  const has = which === "card" ? r.cardPhoto : r.livePhoto;
  if (has) {
    const img = document.createElement("img");
    img.src = "/api/photo?" + q.toString();
    img.alt = caption;
    img.className = which;
    figure.appendChild(img);
  } else {
    figure.appendChild(el("div", "无照片", "nophoto"));
  }
  figure.appendChild(el("figcaption", caption));
  return figure;
}

function failureCard(r) {
  const card = el("article", null, "failure");
  card.dataset.key = [r.station, r.localId, r.key].join("|");
  const photos = el("div", null, "photos");
  photos.append(photo(r, "card", "证件照片"), photo(r, "live", "现场照片"));
  const facts = el("dl");
  for (const [k, v] of [
    ["姓名", r.name || ""],
    ["身份证号", r.idsn || ""],
    ["相似度", score(r.score)],
    ["原因", reason(r)],
    ["核验站", r.station],
    ["时间", r.time],
  ]) {
    facts.append(el("dt", k), el("dd", v));
  }
  // The operator's decision after the refusal, beside it; the result stays a failure.
  if (r.review) {
    const verdict = r.review.decision === "PASS" ? "通过" : "不通过";
    facts.append(el("dt", "人工核验"),
                 el("dd", `${verdict}（${r.review.operator}，${r.review.reason}）`));
  }
  card.append(photos, facts);
  return card;
}

async function loadFailures(background) {
  const list = await getJson("/api/failures", {}, background);
  $("failure-list").replaceChildren(...(list.length ? list.map(failureCard) : [el("p", "暂无未通过的记录。", "empty")]));
}

// ---- tabs and live updates
const loaders = { overview: loadOverview, stations: loadStations, roster: loadRoster, failures: loadFailures };
let current = "overview";

function report(error) {
  if (error && error.message !== "signed out") $("live").textContent = "读取失败：" + error.message;
}

function show(tab) {
  current = tab;
  for (const b of document.querySelectorAll("nav button")) b.classList.toggle("active", b.dataset.tab === tab);
  for (const s of document.querySelectorAll("section.tab")) s.hidden = s.id !== tab;
  loaders[tab](false).catch(report);
}

const pending = new Set();
let timer = null;
function refreshSoon(tab) {
  pending.add(tab);
  if (timer) return;
  timer = setTimeout(() => {
    timer = null;
    for (const t of pending) if (t === current) loaders[t](true).catch(report);
    pending.clear();
  }, 300);
}

function newResults(rows) {
  const body = $("latest");
  for (const r of rows) {
    body.insertBefore(latestRow(r), body.firstChild);
    if (r.result !== "PASS" && current === "failures") {
      const list = $("failure-list");
      const empty = list.querySelector(".empty");
      if (empty) empty.remove();
      list.insertBefore(failureCard(r), list.firstChild);
    }
  }
  while (body.children.length > 20) body.removeChild(body.lastChild);
  refreshSoon("stations");
  refreshSoon("roster");
}

function listen() {
  const live = $("live");
  const source = new EventSource("/events");
  source.addEventListener("open", () => {
    live.textContent = "实时";
    live.className = "live on";
  });
  source.addEventListener("result", (e) => newResults(JSON.parse(e.data)));
  // The counts, read by the server once for every page.
  source.addEventListener("overview", (e) => showOverview(JSON.parse(e.data)));
  source.addEventListener("resync", () => loaders[current](true).catch(report));
  source.addEventListener("error", () => {
    live.textContent = "实时连接中断，正在重连…";
    live.className = "live off";
    // A stream refused for an ended session sends the page to the sign-in.
    getJson("/api/stations", {}, true).catch(() => {});
  });
}

window.addEventListener("DOMContentLoaded", () => {
  for (const b of document.querySelectorAll("nav button")) b.addEventListener("click", () => show(b.dataset.tab));
  let searchTimer = null;
  $("search").addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => loadRoster(false).catch(report), 300);
  });
  $("filter").addEventListener("change", () => loadRoster(false).catch(report));
  // A station falls silent without any event: its state is read again every 5 s.
  setInterval(() => {
    if (current === "stations") loadStations(true).catch(report);
  }, 5000);
  show("overview");
  listen();
});
