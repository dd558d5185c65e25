# The two entry points: both install what is missing and build first.
.PHONY: demo test fuzz

demo:
	@bash scripts/setup.sh
	@bash scripts/demo.sh

test:
	@bash scripts/setup.sh
	@meson test -C build --print-errorlogs

# Each fuzz target for SECONDS seconds (default 60), in build-fuzz/ (clang).
fuzz:
	@bash scripts/setup.sh
	@bash fuzz/run.sh $(SECONDS)
