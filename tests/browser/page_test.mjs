// The web page in a real headless Chromium, against the real web server with
// the stand-in llama-server and nvidia-smi: launch report, chat, markup shown
// as text, the watchdog's events after a crash, stop, and the ctx conversions;
// a pull from the stand-in hub with its progress bar.
//
//   node page_test.mjs --web BIN --llama-server BIN --gpu-tool BIN
//                      --gguf-fixture BIN --hub-server BIN --artifacts DIR
//
// Prints one line per step and a closing "N passed, N failed" line; exits 1
// when a step failed. Everything it starts (the web server, the browser, the
// servers the web server launched) is ended before it exits.
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

// This machine's network is closed: without these Chromium keeps trying to
// reach its services and floods the log with refused connections.
const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

const PULL_BYTES = 3_000_000;
const LAUNCH_TIMEOUT_MS = 120_000;   // several boot attempts of the stand-in
const WATCHDOG_TIMEOUT_MS = 90_000;  // 2 s checks, a relaunch, then a 5 s poll
const STEP_TIMEOUT_MS = 15_000;

// Markup that would run if the page ever inserted data as HTML.
const MARKUP = (who) => `<img src=x onerror="window.__pwned='${who}'">`;
const MODEL_NAME = MARKUP("model name");
const REPLY = `${MARKUP("reply")} & <b>not bold</b>`;
const MESSAGE = MARKUP("message");
const SERVER_WARNING = `could not locate/download llama-server (${MARKUP("warning")}). ` +
  "Put a llama-server binary on PATH or set LLAMA_SERVER=...";

const PROGRESS = "profiling + launching (recovers from OOM if needed)...";
const NO_EVENTS = "on — no events";
// The report's lines are the command line's, sent by the server.
const MISS = "  [cache] nothing persisted for this (machine, model, ctx) — planned from scratch, now persisted";
const HIT = /^  \[cache\] known-good config booted directly \(hit #\d+, skipped the plan\)$/;

const COLOURS = {
  text: "rgb(27, 27, 31)",
  muted: "rgb(102, 102, 102)",
  ok: "rgb(10, 122, 38)",
  warn: "rgb(179, 82, 0)",
  trail: "rgb(68, 68, 68)",
  reply: "rgb(10, 74, 138)",
};

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--") || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    args[argv[i].slice(2)] = argv[i + 1];
  }
  for (const key of ["web", "llama-server", "gpu-tool", "gguf-fixture", "hub-server", "artifacts"]) {
    if (!args[key]) throw new Error(`missing --${key}`);
  }
  return args;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function until(what, check, timeoutMs = STEP_TIMEOUT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Processes whose command line holds `needle` (an argument), from /proc.
function processesWith(needle) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let argv;
    try {
      argv = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
    } catch {
      continue;  // ended meanwhile
    }
    if (argv.includes(needle)) found.push({ pid: Number(entry), argv });
  }
  return found;
}

// ---- the world: scratch directories, fake GPU, model, web server -----------

function makeWorld(args) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "kelmarin-page-"));
  for (const dir of ["home", "tmp", "bin"]) fs.mkdirSync(path.join(scratch, dir));
  fs.symlinkSync(path.resolve(args["gpu-tool"]), path.join(scratch, "bin", "nvidia-smi"));
  const gpuState = path.join(scratch, "gpu.json");
  fs.writeFileSync(gpuState, JSON.stringify({ name: "Fake GPU", total_mib: 12288, free_mib: 8192 }));

  // 4.0 GB of weights; at ctx 32768 the planner picks an 8-bit KV cache, and
  // the stand-in's smaller budget below makes that first plan run out of
  // memory, so the trail holds a failure and the working flags a cost.
  const model = path.join(scratch, "model.gguf");
  execFileSync(args["gguf-fixture"], [model, MODEL_NAME, "4000000000"]);

  // The hub's one model, sent slowly enough (about two seconds) to watch the bar move.
  const repo = path.join(scratch, "repos", "o", "r");
  fs.mkdirSync(repo, { recursive: true });
  fs.writeFileSync(path.join(repo, "m-Q4_K_M.gguf"), crypto.randomBytes(PULL_BYTES));
  const pulled = path.join(scratch, "data", "kelmarin", "models", "o", "r", "m-Q4_K_M.gguf");

  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (name.startsWith("QUINDLE_") || name.startsWith("FAKE_") || name.startsWith("HF_") ||
        name === "LLAMA_API_KEY") delete env[name];
  }
  Object.assign(env, {
    HOME: path.join(scratch, "home"),
    TMPDIR: path.join(scratch, "tmp"),
    XDG_DATA_HOME: path.join(scratch, "data"),
    QUINDLE_DB: path.join(scratch, "configs.db"),
    PATH: `${path.join(scratch, "bin")}:${process.env.PATH}`,
    LLAMA_SERVER: path.resolve(args["llama-server"]),
    FAKE_GPU_STATE: gpuState,
    FAKE_GPU_FREE_MIB: "5000",
    FAKE_LLAMA_REPLY: REPLY,
    // A reply comes in pieces a fifth of a second apart, slow enough to see
    // it grow and to stop it halfway.
    FAKE_LLAMA_TOKEN_SECONDS: "0.2",
    // Each boot attempt takes a while, so a launch's attempts can be seen
    // while it still runs.
    FAKE_LLAMA_LOAD_SECONDS: "3",
  });
  return { scratch, model, env, repos: path.join(scratch, "repos"), pulled };
}

// The stand-in hub over the world's repositories; its URL once it listens.
async function startHub(bin, world) {
  const proc = spawn(bin, ["--root", world.repos, "--rate", String(PULL_BYTES / 2)],
                     { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  proc.stdout.on("data", (d) => { out += d; });
  proc.stderr.on("data", (d) => process.stderr.write(`[hub-server] ${d}`));
  const port = await until("the stand-in hub's port", () => {
    if (proc.exitCode !== null) throw new Error(`hub-server ended (${proc.exitCode})`);
    return out.match(/^port (\d+)$/m)?.[1];
  });
  return { proc, url: `http://127.0.0.1:${port}` };
}

async function startWeb(bin, env) {
  const port = await freePort();
  const proc = spawn(bin, [String(port)], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  proc.stdout.on("data", (d) => { out += d; });
  proc.stderr.on("data", (d) => { err += d; process.stderr.write(`[kelmarin-web] ${d}`); });
  // The banner's address carries the owner's token, which the page trades
  // for a cookie on its first load.
  const banner = new RegExp(`^Kelmarin UI -> (http://127\\.0\\.0\\.1:${port}/\\?token=[0-9a-f]{64})$`, "m");
  const url = await until("the web server's banner", () => {
    if (proc.exitCode !== null) throw new Error(`kelmarin-web ended (${proc.exitCode}): ${err}`);
    return out.match(banner)?.[1];
  });
  return { proc, url };
}

async function stopWeb(web) {
  if (web.proc.exitCode !== null || web.proc.signalCode !== null) return;
  const ended = new Promise((r) => web.proc.once("exit", r));
  web.proc.kill("SIGINT");  // it ends its watchdog and servers on an interrupt
  const timer = setTimeout(() => web.proc.kill("SIGKILL"), 15_000);
  await ended;
  clearTimeout(timer);
}

// ---- reading the page --------------------------------------------------------

// The lines of a container: class, text, and the computed styles that matter.
function linesOf(page, id) {
  return page.evaluate((id) => [...document.getElementById(id).children].map((el) => {
    const s = getComputedStyle(el);
    return {
      cls: el.className,
      text: el.textContent,
      color: s.color,
      weight: s.fontWeight,
      font: s.fontFamily,
      size: s.fontSize,
      spans: [...el.children].map((c) => ({
        tag: c.tagName, cls: c.className, text: c.textContent,
        color: getComputedStyle(c).color, weight: getComputedStyle(c).fontWeight,
      })),
    };
  }), id);
}

const texts = (lines) => lines.map((l) => l.text);

// What the model field offers to pick: its list's options, value and label.
function recentOffered(page) {
  return page.evaluate(() => {
    const list = document.getElementById("model").list;
    return list ? [...list.options].map((o) => ({ value: o.value, label: o.label })) : null;
  });
}

async function assertNotExecuted(page) {
  const state = await page.evaluate(() => ({
    pwned: window.__pwned === undefined ? null : String(window.__pwned),
    images: document.images.length,
    bolds: [...document.querySelectorAll("b")].map((b) => b.textContent),
  }));
  assert.equal(state.pwned, null, "markup from data ran as script");
  assert.equal(state.images, 0, "markup from data became an element");
  for (const b of state.bolds) assert.ok(!b.includes("not bold"), "markup from a reply became bold text");
}

// Clicks Launch and returns the request body and the server's answer.
async function launch(page, model, ctx) {
  await page.fill("#model", model);
  await page.fill("#ctx", ctx);
  const request = page.waitForRequest((r) => r.url().endsWith("/api/launch"));
  const response = page.waitForResponse((r) => r.url().endsWith("/api/launch"), { timeout: LAUNCH_TIMEOUT_MS });
  await page.click("#go");
  const req = await request;
  assert.equal(req.method(), "POST");
  assert.equal(req.headers()["content-type"], "application/json");
  const body = JSON.parse(req.postData());
  const answer = await (await response).json();
  await until("the launch's answer to be shown", async () =>
    (await page.textContent("#out")) !== PROGRESS && !(await page.isDisabled("#go")));
  return { body, answer };
}

// ---- the steps -----------------------------------------------------------------

const STEPS = [];
const step = (name, fn) => STEPS.push({ name, fn });

step("the page as loaded: texts, inputs, hidden cards, styles", async ({ page }) => {
  assert.equal(await page.title(), "Kelmarin");
  assert.equal(await page.textContent("h1"), "Kelmarin");
  assert.equal(await page.textContent("p.sub"),
    "Point it at a GGUF. It fits the model to your GPU and recovers from OOM instead of crashing.");
  assert.equal(await page.textContent("p.sub b"), "recovers from OOM instead of crashing.");
  assert.equal(await page.inputValue("#model"), "");
  assert.equal(await page.getAttribute("#model", "placeholder"), "/path/to/model.gguf");
  assert.equal(await page.inputValue("#ctx"), "8192");
  assert.equal(await page.getAttribute("#ctx", "title"), "desired context");
  assert.equal(await page.getAttribute("#msg", "placeholder"), "Ask the model...");
  assert.equal(await page.textContent("#go"), "Launch (auto-configure)");
  assert.equal(await page.isEnabled("#go"), true);
  assert.equal(await page.textContent("#out"), "");
  assert.equal(await page.isHidden("#serverwarn"), true, "kelmarin-web has no warning about its server");
  assert.deepEqual(await recentOffered(page), [], "a new store has no recent models");
  assert.equal(await page.isHidden("#chatcard"), true);
  assert.equal(await page.isHidden("#wdcard"), true);
  assert.deepEqual(texts(await linesOf(page, "wd")), [NO_EVENTS]);
  assert.equal(await page.textContent("#wdcard .muted"),
    "watchdog (a restart is not invisible: the generation in flight is lost — honest)");

  const styles = await page.evaluate(() => {
    const s = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
    const stop = [...document.querySelectorAll("button")].find((b) => b.textContent === "Stop");
    return {
      font: s("body", "fontSize"), family: s("body", "fontFamily"), color: s("body", "color"),
      background: s("body", "backgroundColor"), width: s("body", "maxWidth"),
      h1: s("h1", "fontSize"), card: s(".card", "borderRadius"), cardBorder: s(".card", "borderTopColor"),
      ctxWidth: document.getElementById("ctx").getBoundingClientRect().width,
      stop: getComputedStyle(stop).backgroundColor, go: s("#go", "backgroundColor"),
      chatHeight: s("#chat", "height"), chatOverflow: s("#chat", "overflowY"),
    };
  });
  assert.deepEqual(styles, {
    font: "15px", family: "system-ui, sans-serif", color: COLOURS.text, background: "rgb(250, 250, 250)",
    width: "760px", h1: "22px", card: "10px", cardBorder: "rgb(227, 227, 232)", ctxWidth: 110,
    stop: "rgb(119, 119, 119)", go: COLOURS.text, chatHeight: "200px", chatOverflow: "auto",
  });
});

step("a pull fills the bar, says where the model went and offers it; a failed one says why", async ({ page, world }) => {
  assert.equal(await page.getAttribute("#pullref", "placeholder"), "owner/repo:Q4_K_M");
  assert.equal(await page.textContent("#pullbtn"), "Pull");
  assert.equal(await page.isHidden("#pullbar"), true);
  assert.equal(await page.textContent("#pullout"), "");

  await page.fill("#pullref", "o/r:Q4_K_M");
  const response = page.waitForResponse((r) => r.url().endsWith("/api/pull"));
  await page.click("#pullbtn");
  assert.equal(await page.isDisabled("#pullbtn"), true);
  // The bar moves while the bytes arrive, and the line says how far.
  await page.waitForFunction(() => {
    const bar = document.getElementById("pullbar");
    return !bar.hidden && bar.value > 0 && bar.value < bar.max;
  }, null, { polling: 10 });
  assert.match(await page.textContent("#pullout"), /^o\/r\/m-Q4_K_M\.gguf: /);
  assert.equal((await (await response).headers())["content-type"], "text/event-stream");
  await until("the end of the pull", async () => !(await page.isDisabled("#pullbtn")));
  const lines = await linesOf(page, "pullout");
  assert.deepEqual(texts(lines), [`model: ${world.pulled}`]);
  assert.deepEqual([lines[0].cls, lines[0].color], ["ok", COLOURS.ok]);
  assert.deepEqual(await page.evaluate(() => {
    const bar = document.getElementById("pullbar");
    return [bar.value, bar.max];
  }), [1, 1]);
  assert.ok(fs.statSync(world.pulled).size === PULL_BYTES, "the pulled file is in the library");
  // The model field offers the pulled file, and takes it while it is empty.
  assert.ok((await recentOffered(page)).some((o) => o.value === world.pulled));
  assert.equal(await page.inputValue("#model"), world.pulled);

  await page.fill("#pullref", "o/none:Q4_K_M");
  await page.press("#pullref", "Enter");  // Enter in the field pulls
  await until("the failure said", async () =>
    !(await page.isDisabled("#pullbtn")) && (await linesOf(page, "pullout"))[0]?.cls === "warn");
  const failed = await linesOf(page, "pullout");
  assert.equal(failed.length, 1);
  assert.match(failed[0].text, /o\/none/);
  assert.equal(failed[0].color, COLOURS.warn);
  await page.fill("#model", "");
  await page.fill("#pullref", "");
  await assertNotExecuted(page);
});

step("an emptied ctx sends 0; the server's error is a warning line", async ({ page, world }) => {
  const missing = path.join(world.scratch, "missing.gguf");
  const { body, answer } = await launch(page, missing, "");
  assert.deepEqual(body, { model: missing, ctx: 0, flags: "" });
  assert.equal(answer.ok, false);
  assert.ok(answer.error, "the server answered without an error text");
  const lines = await linesOf(page, "out");
  assert.deepEqual(texts(lines), [answer.error]);
  assert.equal(lines[0].color, COLOURS.warn);
  assert.equal(await page.isHidden("#chatcard"), true);
  assert.equal(await page.isHidden("#wdcard"), true);
});

step("launch boots; the report's lines and styles", async (ctx) => {
  const { page, world } = ctx;
  await page.fill("#model", world.model);
  await page.fill("#ctx", "32768");
  const response = page.waitForResponse((r) => r.url().endsWith("/api/launch"), { timeout: LAUNCH_TIMEOUT_MS });
  await page.click("#go");
  // While it runs: the button is off and the progress line shows.
  assert.equal(await page.isDisabled("#go"), true);
  assert.deepEqual(texts(await linesOf(page, "out")), [PROGRESS]);
  // The attempt that ran out of memory shows before the launch has answered.
  let answered = false;
  response.then(() => { answered = true; });
  await until("the first attempt while the launch runs", async () =>
    (await page.textContent("#out")).includes("[plan] attempt 0: OOM"));
  assert.equal(answered, false, "the attempt showed only with the answer");

  const report = await (await response).json();
  assert.equal(report.ok, true, `nothing booted: ${JSON.stringify(report)}`);
  assert.equal(report.cache, "miss");
  assert.ok(report.trail.length >= 2, "the stand-in's budget should have failed the first plan");
  assert.ok(report.lossiness.length >= 1, "the working flags should carry a cost");
  await until("the BOOTED line", async () => (await page.textContent("#out")).includes("BOOTED in"));
  assert.equal(await page.isEnabled("#go"), true);
  ctx.report = report;

  const lines = await linesOf(page, "out");
  // The page renders the server's lines as they are, each styled by its tone.
  assert.ok(Array.isArray(report.lines) && report.lines.length > 0, JSON.stringify(report));
  assert.deepEqual(texts(lines), report.lines.map((l) => l.text));
  assert.deepEqual(lines.map((l) => l.cls), report.lines.map((l) => (l.tone === "plain" ? "" : l.tone)));
  const at = (wanted) => {
    const i = lines.findIndex((l) => (typeof wanted === "string" ? l.text === wanted : wanted.test(l.text)));
    assert.ok(i >= 0, `no line ${wanted} in ${JSON.stringify(texts(lines), null, 1)}`);
    return i;
  };
  const trail = report.trail.map((e) => `  [${e.phase}] attempt ${e.attempt}: ${e.result ?? ""}`);
  const escape = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const model = at(new RegExp(`^model : ${escape(MODEL_NAME)}  \\(4\\.0 GB, .*32 layers\\)$`));
  const gpu = at(/^GPU   : Fake GPU  \(.*, 8\.0\/12\.0 GB free, measured\)$/);
  const trailAt = trail.map(at);
  const cache = at(MISS);
  const booted = at(`BOOTED in ${report.elapsed_s}s. OpenAI endpoint: http://127.0.0.1:${report.port}/v1` +
                    `   (config: ${report.working.join(" ")})`);
  const log = at(`server log: ${report.server_log}`);
  // The stand-in reports its buffers: each part planned beside allocated.
  assert.equal(report.memory.measured, true);
  const total = at(/^ +total +.* -> 4\.74 GB \(measured\)$/);
  const order = [model, gpu, ...trailAt, cache, booted, log, total];
  assert.deepEqual([...order].sort((x, y) => x - y), order, "the lines out of the command line's order");
  for (const i of [model, gpu]) assert.equal(lines[i].color, COLOURS.text);
  for (const i of trailAt) {
    assert.equal(lines[i].color, COLOURS.trail);
    assert.equal(lines[i].size, "12.5px");
    assert.match(lines[i].font, /monospace/);
  }
  assert.deepEqual([lines[cache].color, lines[log].color, lines[total].color], Array(3).fill(COLOURS.muted));
  assert.deepEqual([lines[booted].color, lines[booted].weight], [COLOURS.ok, "600"]);
  const lossy = lines.find((l) => l.text.startsWith("honest lossiness: "));
  assert.deepEqual([lossy?.cls, lossy?.color], ["warn", COLOURS.warn]);

  assert.equal(await page.isVisible("#chatcard"), true);
  assert.equal(await page.isVisible("#wdcard"), true);
  // The first poll comes 5 s after the start.
  assert.deepEqual(texts(await linesOf(page, "wd")), [NO_EVENTS]);
  // The model that booted is offered in the model field from now on, before
  // the one pulled earlier.
  const offered = await until("the launched model offered", async () => {
    const options = await recentOffered(page);
    return options.some((o) => o.value === world.model) ? options : null;
  });
  assert.deepEqual(offered.map((o) => o.value), [world.model, world.pulled]);
  assert.equal(offered[0].value, world.model);
  assert.match(offered[0].label, /^(.*) — last launched \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.ok(offered[0].label.startsWith(`${MODEL_NAME} — `), offered[0].label);
  await assertNotExecuted(page);
});

step("chat with Enter and with the button; markup stays text", async ({ page }) => {
  const chatBodies = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/chat")) chatBodies.push(JSON.parse(r.postData())); });

  await page.fill("#msg", `  ${MESSAGE}  `);
  await page.press("#msg", "Enter");
  assert.equal(await page.inputValue("#msg"), "");
  // While it answers Send is off and the page says so; the reply grows.
  await until("the answer started", async () => (await page.textContent("#status")) !== "");
  assert.equal(await page.isDisabled("#sendbtn"), true);
  assert.equal(await page.isVisible("#stopgen"), true);
  const partial = await page.waitForFunction((full) => {
    const l = document.querySelectorAll("#chat div")[1];
    const t = l ? l.textContent.replace(/^ai: /, "") : "";
    return t !== "" && t !== full && full.startsWith(t) ? t : null;
  }, REPLY, { polling: 10 });
  assert.ok((await partial.jsonValue()).length < REPLY.length);
  await until("the first reply", async () => (await page.textContent("#status")) === "");
  assert.equal(await page.isDisabled("#sendbtn"), false);

  await page.fill("#msg", "second question");
  await page.click("#sendbtn");
  await until("the second reply", async () =>
    (await linesOf(page, "chat")).length === 4 && (await page.textContent("#status")) === "");
  // The second request carries the first exchange.
  assert.deepEqual(chatBodies, [
    { messages: [{ role: "user", content: MESSAGE }], stream: true },
    { messages: [{ role: "user", content: MESSAGE }, { role: "assistant", content: REPLY },
                 { role: "user", content: "second question" }], stream: true },
  ]);

  const lines = await linesOf(page, "chat");
  assert.deepEqual(texts(lines), [`you: ${MESSAGE}`, `ai: ${REPLY}`, "you: second question", `ai: ${REPLY}`]);
  for (const [i, l] of lines.entries()) {
    const user = i % 2 === 0;
    assert.equal(l.color, user ? COLOURS.text : COLOURS.reply);
    assert.deepEqual(l.spans.map((s) => [s.tag, s.text]), [["B", user ? "you:" : "ai:"]]);
  }

  // A blank message sends nothing and stays in the input.
  await page.fill("#msg", "   ");
  await page.press("#msg", "Enter");
  await page.click("#sendbtn");
  assert.equal(await page.inputValue("#msg"), "   ");
  assert.equal((await linesOf(page, "chat")).length, 4);
  assert.equal(chatBodies.length, 2);
  await page.fill("#msg", "");
  await assertNotExecuted(page);
});

step("stop generation ends the reply where it is and gives Send back", async ({ page }) => {
  await page.fill("#msg", "a long one");
  await page.click("#sendbtn");
  await page.waitForFunction(() => {
    const l = document.querySelectorAll("#chat div")[5];
    return l && l.textContent !== "ai: ";
  }, null, { polling: 10 });
  await page.click("#stopgen");
  await until("stopped", async () => (await page.textContent("#status")) === "");
  const last = texts(await linesOf(page, "chat"))[5];
  assert.ok(last.endsWith(" [stopped]"), last);
  assert.ok(last.length < `ai: ${REPLY} [stopped]`.length, last);
  assert.equal(await page.isDisabled("#sendbtn"), false);
  assert.equal(await page.isHidden("#stopgen"), true);
  // New chat clears the conversation: the next request carries it no more.
  await page.click("#newchat");
  assert.equal((await linesOf(page, "chat")).length, 0);
  const sent = page.waitForRequest((r) => r.url().endsWith("/api/chat"));
  await page.fill("#system", "be brief");
  await page.fill("#msg", "fresh");
  await page.click("#sendbtn");
  assert.deepEqual(JSON.parse((await sent).postData()).messages,
                   [{ role: "system", content: "be brief" }, { role: "user", content: "fresh" }]);
  await until("the fresh reply", async () => (await page.textContent("#status")) === "");
});

step("after a reload the page shows the model that serves", async ({ page }) => {
  await page.reload();
  await until("the state restored", async () => await page.isVisible("#chatcard"));
  const out = texts(await linesOf(page, "out")).join("\n");
  assert.ok(out.includes(MODEL_NAME), out);
  assert.ok(/endpoint: http:\/\/127\.0\.0\.1:\d+\/v1/.test(out), out);
  assert.equal(await page.isVisible("#wdcard"), true);
  await assertNotExecuted(page);
});

step("a reload offers the recent model and shows the server warning as text", async ({ page, world }) => {
  // kelmarin-web provides no server; the desktop launcher's warning, as the
  // state carries it when provisioning failed, is added to the real state.
  await page.route("**/api/state", async (route) => {
    const state = await (await route.fetch()).json();
    const body = JSON.stringify({ ...state, server_warning: SERVER_WARNING });
    await route.fulfill({ contentType: "application/json", body });
  });
  try {
    await page.reload();
    await until("the state restored", async () => await page.isVisible("#chatcard"));
    await until("the warning shown", async () => await page.isVisible("#serverwarn"));
  } finally {
    await page.unroute("**/api/state");
  }
  const warning = await page.evaluate(() => {
    const el = document.getElementById("serverwarn");
    return { text: el.textContent, children: el.children.length, color: getComputedStyle(el).color };
  });
  assert.deepEqual(warning, { text: SERVER_WARNING, children: 0, color: COLOURS.warn });
  const offered = await until("the recent models loaded", async () => {
    const options = await recentOffered(page);
    return options.length > 0 ? options : null;
  });
  assert.deepEqual(offered.map((o) => o.value), [world.model]);
  await assertNotExecuted(page);
});

step("screenshot of the booted page", async ({ page, args }) => {
  fs.mkdirSync(args.artifacts, { recursive: true });
  const file = path.join(args.artifacts, "page-booted.png");
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(fs.statSync(file).size > 0);
  console.log(`# screenshot: ${file}`);
});

step("the watchdog's restart shows in the event list after a poll", async (ctx) => {
  const { page, args } = ctx;
  const server = path.resolve(args["llama-server"]);
  const served = processesWith(server).filter((p) => p.argv.includes(String(ctx.report.port)));
  assert.equal(served.length, 1, `expected one stand-in on port ${ctx.report.port}`);
  process.kill(served[0].pid, "SIGKILL");

  const lines = await until("[critical] and [recovered] in the event list", async () => {
    const wd = await linesOf(page, "wd");
    const kinds = wd.map((l) => l.text.match(/^\[([a-z-]+)\] /)?.[1]);
    return kinds.includes("critical") && kinds.includes("recovered") ? wd : null;
  }, WATCHDOG_TIMEOUT_MS);
  const critical = lines.findIndex((l) => l.text.startsWith("[critical] "));
  const recovered = lines.findIndex((l) => l.text.startsWith("[recovered] "));
  assert.ok(critical < recovered, "events are listed oldest first");
  assert.ok(lines.length <= 5);
  for (const l of lines) assert.deepEqual([l.cls, l.color, l.size], ["trail", COLOURS.trail, "12.5px"]);
  assert.ok(!texts(lines).includes(NO_EVENTS));
  for (const l of lines) console.log(`# event line: ${l.text}`);
});

step("stop says stopped. and hides the cards", async ({ page }) => {
  const before = await linesOf(page, "chat");
  await page.click("#stopbtn");
  await until("stopped.", async () => (await page.textContent("#out")) === "stopped.");
  assert.deepEqual(texts(await linesOf(page, "out")), ["stopped."]);
  assert.equal(await page.isHidden("#chatcard"), true);
  assert.equal(await page.isHidden("#wdcard"), true);
  assert.deepEqual(await linesOf(page, "chat"), before, "the chat log is kept");
  // Once the server is gone, Stop says there is nothing to stop.
  await until("nothing up", async () =>
    (await page.evaluate(async () => (await (await fetch("/api/state")).json()).up)) === false);
  await page.click("#stopbtn");
  await until("nothing is running.", async () => (await page.textContent("#out")) === "nothing is running.");
});

step("stop during a launch stops it, says so, and leaves no server", async ({ page, world }) => {
  await page.fill("#model", world.model);
  // Nothing remembered for this context: planned, its boots take seconds.
  await page.fill("#ctx", "16384");
  const response = page.waitForResponse((r) => r.url().endsWith("/api/launch"), { timeout: LAUNCH_TIMEOUT_MS });
  await page.click("#go");
  // The launch runs (each boot takes seconds), and no server is up yet.
  await until("a launch under way", async () => {
    const state = await page.evaluate(async () => (await fetch("/api/state")).json());
    return Array.isArray(state.launching) && state.up === false;
  });
  await page.click("#stopbtn");
  const answer = await (await response).json();
  assert.deepEqual(answer, { ok: false, error: "the launch was stopped" });
  await until("the stop said", async () => (await page.textContent("#out")) === "the launch was stopped");
  const lines = await linesOf(page, "out");
  assert.deepEqual([lines[0].cls, lines[0].color], ["warn", COLOURS.warn]);
  assert.equal(await page.isDisabled("#go"), false);
  await until("no server left", async () => processesWith(world.model).length === 0);
});

step("a new launch boots the remembered configuration and shows the cards again", async ({ page, world }) => {
  const { answer } = await launch(page, world.model, "32768");
  assert.equal(answer.ok, true, JSON.stringify(answer));
  assert.equal(answer.cache, "hit");
  const lines = await linesOf(page, "out");
  const cache = lines.find((l) => HIT.test(l.text));
  assert.ok(cache, `no hit line in ${JSON.stringify(texts(lines))}`);
  assert.deepEqual([cache.cls, cache.color, cache.weight], ["ok", COLOURS.ok, "600"]);
  assert.equal(await page.isVisible("#chatcard"), true);
  assert.equal(await page.isVisible("#wdcard"), true);
});

// Answers the real server does not give on this machine, put in its place.
step("rendering rules on crafted answers; a launch that boots nothing keeps cards and timer", async ({ page }) => {
  // Whatever the lines say stays text; a tone the page does not know, or none,
  // leaves a line unstyled; a line that is not an object shows empty.
  const crafted = {
    ok: false, cache: "stale", trail: [], working: [], port: null,
    lines: [
      { tone: "plain", text: "GPU   : <i>gpu</i>" },
      { tone: "warn", text: "  [cache] <b>stale</b>" },
      { tone: "trail", text: "  [plan] attempt 1: OOM" },
      { tone: "muted", text: "server log: /state/kelmarin/logs/x.log" },
      { tone: "<script>", text: 3 },
      { text: "untoned" },
      null,
    ],
  };
  await page.route("**/api/launch", (route) =>
    route.fulfill({ contentType: "application/json", body: JSON.stringify(crafted) }));
  await launch(page, "/m.gguf", "1");
  await page.unroute("**/api/launch");
  const lines = await linesOf(page, "out");
  assert.deepEqual(texts(lines), ["GPU   : <i>gpu</i>", "  [cache] <b>stale</b>", "  [plan] attempt 1: OOM",
                                  "server log: /state/kelmarin/logs/x.log", "3", "untoned", ""]);
  assert.deepEqual(lines.map((l) => l.cls), ["", "warn", "trail", "muted", "", "", ""]);
  assert.deepEqual(lines.map((l) => l.spans.length), Array(7).fill(0));
  assert.deepEqual([lines[1].color, lines[3].color], [COLOURS.warn, COLOURS.muted]);
  assert.equal(await page.isVisible("#chatcard"), true);
  assert.equal(await page.isVisible("#wdcard"), true);
  await page.waitForRequest((r) => r.url().endsWith("/api/state"), { timeout: 7_000 });
  await assertNotExecuted(page);
});

step("letters in ctx or no path are said at once; the cards stay as they were", async ({ page, world }) => {
  let launches = 0;
  const count = (r) => { if (r.url().endsWith("/api/launch")) launches += 1; };
  page.on("request", count);
  for (const [model, ctx, said] of [[world.model, "12ab", "context must be a whole number"],
                                    ["  ", "8192", "enter a model path"]]) {
    await page.fill("#model", model);
    await page.fill("#ctx", ctx);
    await page.click("#go");
    const lines = await linesOf(page, "out");
    assert.deepEqual(texts(lines), [said]);
    assert.deepEqual([lines[0].cls, lines[0].color], ["warn", COLOURS.warn]);
  }
  page.off("request", count);
  assert.equal(launches, 0);
  await page.fill("#ctx", "8192");
  assert.equal(await page.isVisible("#chatcard"), true);
  assert.equal(await page.isVisible("#wdcard"), true);
  await assertNotExecuted(page);
});

step("a failed network request gives the buttons back", async ({ page, world }) => {
  await page.route("**/api/launch", (route) => route.abort());
  await page.fill("#model", world.model);
  const failed = page.waitForEvent("requestfailed", (r) => r.url().endsWith("/api/launch"));
  await page.press("#model", "Enter");  // Enter in the path launches
  await failed;
  await until("the button back", async () => !(await page.isDisabled("#go")));
  const out = texts(await linesOf(page, "out"));
  assert.equal(out.length, 1);
  assert.ok(out[0].startsWith("the launch request failed: "), out[0]);
  await page.unroute("**/api/launch");

  await page.route("**/api/chat", (route) => route.abort());
  await page.fill("#msg", "lost");
  await page.click("#sendbtn");
  await until("Send back", async () => !(await page.isDisabled("#sendbtn")));
  assert.equal(await page.textContent("#status"), "");
  await page.unroute("**/api/chat");
});

// ---- running them ----------------------------------------------------------------

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const world = makeWorld(args);
  let web = null;
  let hub = null;
  let browser = null;
  let passed = 0;
  let failed = 0;
  try {
    hub = await startHub(args["hub-server"], world);
    world.env.HF_ENDPOINT = hub.url;
    web = await startWeb(args.web, world.env);
    browser = await chromium.launchPersistentContext(path.join(world.scratch, "chromium-profile"), {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport: { width: 900, height: 900 },
      env: { ...process.env, HOME: world.env.HOME, TMPDIR: world.env.TMPDIR },
    });
    const page = browser.pages()[0] ?? (await browser.newPage());
    page.setDefaultTimeout(STEP_TIMEOUT_MS);
    page.on("pageerror", (e) => console.log(`# page error: ${e.message}`));
    await page.goto(web.url);
    const ctx = { page, world, args };
    for (const { name, fn } of STEPS) {
      try {
        await fn(ctx);
        passed += 1;
        console.log(`ok - ${name}`);
      } catch (e) {
        failed += 1;
        console.log(`not ok - ${name}\n  ${String(e.stack || e).replaceAll("\n", "\n  ")}`);
        break;  // later steps build on this one
      }
    }
    failed += STEPS.length - passed - failed;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (web) await stopWeb(web);
    if (hub) hub.proc.kill("SIGKILL");
    // Servers left by a failed step (the web server ends what it knows of).
    for (const p of processesWith(world.model)) {
      try { process.kill(p.pid, "SIGKILL"); } catch { /* already gone */ }
    }
    fs.rmSync(world.scratch, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

main().then((code) => process.exit(code), (e) => {
  console.error(e);
  process.exit(1);
});
