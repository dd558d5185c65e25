# The two entry points: both install what is missing and build first.
.PHONY: demo test fuzz test-asan test-tsan valgrind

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

# The whole suite under ASan+UBSan (build-asan/, gcc).
test-asan:
	@bash scripts/setup.sh
	@bash scripts/test-sanitized.sh address

# The thread stress suite under ThreadSanitizer (build-tsan/, gcc).
test-tsan:
	@bash scripts/setup.sh
	@bash scripts/test-sanitized.sh thread

# Memcheck over BUFFERS buffers per element (default 100000).
valgrind:
	@bash scripts/setup.sh
	@bash scripts/valgrind.sh $(BUFFERS)
