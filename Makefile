# Two entry points: `make demo` and `make test`. Both install what is missing first.
# `make fuzz` builds and runs the fuzz harnesses (not part of the tests).
# CMAKE_FLAGS adds configure options (CI: -DRAVLIN_WERROR=ON).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

.PHONY: deps configure build test demo bench fuzz clean

deps:
	bash scripts/deps.sh

configure: deps
	$(CONFIGURE) -DRAVLIN_DEMO_ONLY=OFF

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/test.sh $(BUILD)

# Only what the demo runs. A build folder configured for everything stays so.
demo:
	bash scripts/deps.sh demo
	$(CONFIGURE) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DRAVLIN_DEMO_ONLY=ON)
	cmake --build $(BUILD) -j $(JOBS) --target ravlin-cli ravlin-demo-inputs
	bash scripts/demo.sh $(BUILD)

bench: build
	cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	bash scripts/bench.sh $(BUILD)

# Fuzz harnesses (fuzz/), built with clang and libFuzzer in their own folder, then
# run side by side for FUZZ_SECONDS each.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
fuzz:
	bash scripts/deps.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVLIN_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) --target fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh $(FUZZ_BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
