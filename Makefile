# make        build the server and the operator's programs: build/vurk-server, build/vurk-query,
#             build/vurk-bot and build/plugins/sample_plugin.so (no tests, no benchmarks)
# make run    build those and start the server in examples/server (stop it with Ctrl-C)
# make test   build and run every test: a normal build, then one under ASan+UBSan
JOBS    ?= $(shell nproc)
BUILD   ?= build
SANBUILD ?= build-asan
CTEST_FLAGS ?= --output-on-failure -j$(JOBS) --timeout 600
OPERATOR_TARGETS = vurk-server vurk-query vurk-bot sample_plugin

.PHONY: all deps run test test-normal test-sanitize clean

all: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS) --target $(OPERATOR_TARGETS)

deps:
	@tools/install-deps.sh

run: all
	cd examples/server && exec ../../$(BUILD)/vurk-server

test: deps test-normal test-sanitize

test-normal:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVURK_WERROR=ON
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) $(CTEST_FLAGS)

# The sanitizer build uses clang, which also brings libFuzzer for the fuzz targets.
test-sanitize:
	cmake -S . -B $(SANBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVURK_SANITIZE=ON -DVURK_WERROR=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(SANBUILD) -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANBUILD) $(CTEST_FLAGS)

clean:
	rm -rf $(BUILD) $(SANBUILD)
