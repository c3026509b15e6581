class Thrower {
  construct new() {}
  run(n) {
    if (n == 0) Fiber.abort("deep") // expect runtime error: deep
    run(n - 1)
  }
}
Thrower.new().run(1)
// expect stderr: deep
// expect stderr: [./scripts/errors/runtime_trace line 4] in run(_)
// expect stderr: [./scripts/errors/runtime_trace line 5] in run(_)
// expect stderr: [./scripts/errors/runtime_trace line 8] in (script)
