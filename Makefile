# The two entry points: both install what is missing and build first.
.PHONY: demo test bench

demo:
	@bash scripts/setup.sh
	@bash scripts/demo.sh

test:
	@bash scripts/setup.sh
	@meson test -C build --print-errorlogs

# Benchmarks in a release build of their own (build-bench/); never part of the tests.
bench:
	@bash scripts/setup.sh
	@bash bench/run.sh
