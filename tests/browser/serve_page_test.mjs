// The web page of `kelmarin serve` in a real headless Chromium, with the
// stand-in llama-server and nvidia-smi and two models in a --models-dir: the
// catalogue lists them, Load makes one loaded, Unload makes it available
// again, and the chat answers with the model picked, loading it if need be.
//
//   node serve_page_test.mjs --kelmarin BIN --llama-server BIN --gpu-tool BIN --gguf-fixture BIN
//
// Prints one line per step and a closing "N passed, N failed" line; exits 1
// when a step failed. Everything it starts is ended before it exits.
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];
const STEP_TIMEOUT_MS = 15_000;
const LOAD_TIMEOUT_MS = 60_000;
const REPLY = "Hello from the stand-in server.";

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--") || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    args[argv[i].slice(2)] = argv[i + 1];
  }
  for (const key of ["kelmarin", "llama-server", "gpu-tool", "gguf-fixture"]) {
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

// Processes whose command line holds `needle` as an argument, from /proc.
function processesWith(needle) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      if (argv.includes(needle)) found.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

function makeWorld(args) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "kelmarin-serve-page-"));
  for (const dir of ["home", "tmp", "bin", "models", "run"]) fs.mkdirSync(path.join(scratch, dir), { mode: 0o700 });
  fs.symlinkSync(path.resolve(args["gpu-tool"]), path.join(scratch, "bin", "nvidia-smi"));
  const gpuState = path.join(scratch, "gpu.json");
  fs.writeFileSync(gpuState, JSON.stringify({ name: "Fake GPU", total_mib: 24576, free_mib: 20000 }));
  const models = path.join(scratch, "models");
  const files = {};
  for (const name of ["alpha", "beta"]) {
    files[name] = path.join(models, `${name}.gguf`);
    execFileSync(args["gguf-fixture"], [files[name], `Serve ${name}`, "100000000"]);
  }
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (name.startsWith("QUINDLE_") || name.startsWith("FAKE_") || name.startsWith("HF_") ||
        name.startsWith("XDG_") || ["LLAMA_API_KEY", "LLAMA_SERVER", "LLAMA_CACHE"].includes(name)) delete env[name];
  }
  Object.assign(env, {
    HOME: path.join(scratch, "home"),
    TMPDIR: path.join(scratch, "tmp"),
    XDG_RUNTIME_DIR: path.join(scratch, "run"),
    QUINDLE_DB: path.join(scratch, "configs.db"),
    PATH: `${path.join(scratch, "bin")}:${process.env.PATH}`,
    FAKE_GPU_STATE: gpuState,
  });
  return { scratch, models, files, env };
}

async function startServe(args, world) {
  const port = await freePort();
  const proc = spawn(args.kelmarin, ["serve", "--port", String(port), "--models-dir", world.models,
                                     "--server", path.resolve(args["llama-server"])],
                     { env: world.env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  proc.stdout.on("data", (d) => { out += d; });
  proc.stderr.on("data", (d) => { err += d; process.stderr.write(`[kelmarin serve] ${d}`); });
  const banner = new RegExp(`^Kelmarin UI -> (http://127\\.0\\.0\\.1:${port}/\\?token=[0-9a-f]{64})$`, "m");
  const url = await until("the serve command's banner", () => {
    if (proc.exitCode !== null) throw new Error(`kelmarin serve ended (${proc.exitCode}): ${err}`);
    return out.match(banner)?.[1];
  });
  await until("serving", () => out.includes("Ctrl-C to stop."));
  return { proc, url, output: () => out };
}

async function stopServe(serve) {
  if (serve.proc.exitCode !== null || serve.proc.signalCode !== null) return;
  const ended = new Promise((r) => serve.proc.once("exit", r));
  serve.proc.kill("SIGINT");
  const timer = setTimeout(() => serve.proc.kill("SIGKILL"), 15_000);
  await ended;
  clearTimeout(timer);
}

// Each catalogue row as the page shows it: name, residency, its button.
function rows(page) {
  return page.evaluate(() => [...document.querySelectorAll("#catalogue .catrow")].map((row) => ({
    model: row.dataset.model,
    residency: row.querySelector(".residency")?.textContent ?? null,
    button: row.querySelector("button")?.textContent ?? null,
    text: row.textContent,
  })));
}

async function residencyOf(page, model) {
  return (await rows(page)).find((r) => r.model === model)?.residency;
}

const click = (page, model) => page.click(`#catalogue .catrow[data-model="${model}"] button`);

const STEPS = [];
const step = (name, fn) => STEPS.push({ name, fn });

step("the page shows the catalogue and the chat in place of the launch from a path", async ({ page }) => {
  await until("the catalogue", async () => (await rows(page)).length === 2);
  assert.deepEqual((await rows(page)).map((r) => [r.model, r.residency, r.button]),
                   [["alpha", "available", "Load"], ["beta", "available", "Load"]]);
  assert.equal(await page.textContent("#loaded"), "no model is loaded");
  assert.equal(await page.isVisible("#catcard"), true);
  assert.equal(await page.isHidden("#launchcard"), true);
  assert.equal(await page.isHidden("#pullcard"), true);
  assert.equal(await page.isVisible("#chatcard"), true);
  assert.deepEqual(await page.evaluate(() => [...document.getElementById("chatmodel").options].map((o) => o.value)),
                   ["alpha", "beta"]);
});

step("Load makes a model loaded, with a server of its own", async ({ page, world }) => {
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/load"));
  await click(page, "alpha");
  assert.equal((await answer).status(), 202);
  await until("alpha loaded", async () => (await residencyOf(page, "alpha")) === "loaded", LOAD_TIMEOUT_MS);
  assert.equal(processesWith(world.files.alpha).length, 1);
  assert.equal(processesWith(world.files.beta).length, 0);
  const alpha = (await rows(page)).find((r) => r.model === "alpha");
  assert.equal(alpha.button, "Unload");
  assert.match(await page.textContent("#loaded"), /^loaded: alpha/);
  // The chat offers the loaded one first.
  assert.equal(await page.inputValue("#chatmodel"), "alpha");
});

step("a chat with the model picked answers, and names that model", async ({ page }) => {
  const sent = page.waitForRequest((r) => r.url().endsWith("/api/chat"));
  await page.fill("#msg", "hello");
  await page.click("#sendbtn");
  const body = JSON.parse((await sent).postData());
  assert.equal(body.model, "alpha");
  assert.deepEqual(body.messages, [{ role: "user", content: "hello" }]);
  await until("the reply", async () => (await page.textContent("#status")) === "");
  const lines = await page.evaluate(() => [...document.querySelectorAll("#chat div")].map((d) => d.textContent));
  assert.deepEqual(lines, ["you: hello", `ai: ${REPLY}`]);
});

step("Unload makes it available again and ends its server", async ({ page, world }) => {
  await click(page, "alpha");
  await until("alpha available", async () => (await residencyOf(page, "alpha")) === "available");
  assert.equal(await page.textContent("#catstatus"), "unloaded alpha");
  await until("alpha's server gone", () => processesWith(world.files.alpha).length === 0);
  assert.equal(await page.textContent("#loaded"), "no model is loaded");
});

step("a chat with a model not loaded loads it and answers", async ({ page, world }) => {
  await page.selectOption("#chatmodel", "beta");
  await page.click("#newchat");
  await page.fill("#msg", "and you?");
  await page.click("#sendbtn");
  await until("the reply", async () => (await page.textContent("#status")) === "", LOAD_TIMEOUT_MS);
  const lines = await page.evaluate(() => [...document.querySelectorAll("#chat div")].map((d) => d.textContent));
  assert.deepEqual(lines, ["you: and you?", `ai: ${REPLY}`]);
  assert.equal(processesWith(world.files.beta).length, 1);
  await until("beta shown loaded", async () => (await residencyOf(page, "beta")) === "loaded");
  assert.equal(await residencyOf(page, "alpha"), "available");
});

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const world = makeWorld(args);
  let serve = null;
  let browser = null;
  let passed = 0;
  let failed = 0;
  try {
    serve = await startServe(args, world);
    browser = await chromium.launchPersistentContext(path.join(world.scratch, "chromium-profile"), {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_FLAGS,
      env: { ...process.env, HOME: world.env.HOME, TMPDIR: world.env.TMPDIR },
    });
    const page = browser.pages()[0] ?? (await browser.newPage());
    page.setDefaultTimeout(STEP_TIMEOUT_MS);
    page.on("pageerror", (e) => console.log(`# page error: ${e.message}`));
    await page.goto(serve.url);
    const ctx = { page, world, args };
    for (const { name, fn } of STEPS) {
      try {
        await fn(ctx);
        passed += 1;
        console.log(`ok - ${name}`);
      } catch (e) {
        failed += 1;
        console.log(`not ok - ${name}\n  ${String(e.stack || e).replaceAll("\n", "\n  ")}`);
        console.log(`# kelmarin serve said:\n${serve.output()}`);
        break;  // later steps build on this one
      }
    }
    failed += STEPS.length - passed - failed;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (serve) await stopServe(serve);
    for (const file of Object.values(world.files)) {
      for (const pid of processesWith(file)) {
        try { process.kill(pid, "SIGKILL"); } catch { /* already gone */ }
      }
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
