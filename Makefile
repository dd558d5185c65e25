# The two entry points: both install what is missing and build first.
.PHONY: demo test bench preview fuzz test-asan test-tsan valgrind

demo:
	@bash scripts/setup.sh
	@bash scripts/demo.sh

test:
	@bash scripts/setup.sh
	@meson test -C build --print-errorlogs

# The FILES named (FILES="a.json b.bin"), or every sample, through the real
# elements, each document drawn into a PNG under build/preview; OPTIONS go to
# the program (OPTIONS="--polygon --rotation=90").
preview:
	@bash scripts/setup.sh
	@GST_REGISTRY="$(CURDIR)/build/preview-registry.bin" \
	  GST_PLUGIN_PATH="$(CURDIR)/build/src" build/tools/preview/preview \
	  $(OPTIONS) $(FILES) -o build/preview

# Each fuzz target for SECONDS seconds (default 60), in build-fuzz/ (clang).
fuzz:
	@bash scripts/setup.sh
	@bash fuzz/run.sh $(SECONDS)

# The RTSP server of live metadata on 127.0.0.1, with the plug-in of the
# build folder and a registry of its own, until interrupted.
.PHONY: serve
PORT ?= 8554
# Both mounts' frames also go to an MQTT broker: a mosquitto of its own on
# 127.0.0.1 port MQTT_PORT, or the broker that MQTT= names. Both mounts
# apply the rules of RULES (the demo's, which its objects trigger).
MQTT_PORT ?= 1883
MQTT ?=
RULES ?= examples/rules/demo-rules.xml
serve:
	@bash scripts/setup.sh
	@GST_REGISTRY=$(CURDIR)/build/serve-registry.bin \
	  GST_PLUGIN_PATH=$(CURDIR)/build/src \
	  bash tools/rtsp-server/with-broker.sh "$(MQTT)" $(MQTT_PORT) \
	  build/tools/rtsp-server/onvif-metadata-server --address 127.0.0.1 --port $(PORT) \
	  --rules $(RULES)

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

# Benchmarks in a release build of their own (build-bench/); never part of the tests.
bench:
	@bash scripts/setup.sh
	@bash bench/run.sh

# Cross builds for 64- and 32-bit ARM (installs what they need, as root),
# every suite under qemu-user, and the samples compared with this machine's.
.PHONY: cross
cross:
	@bash scripts/setup.sh
	@bash .ci/cross.sh
