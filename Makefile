# The two entry points: both install what is missing and build first.
.PHONY: demo test

demo:
	@bash scripts/setup.sh
	@bash scripts/demo.sh

test:
	@bash scripts/setup.sh
	@meson test -C build --print-errorlogs
