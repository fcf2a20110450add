# Plain entry points. `make test` installs what is missing, builds and runs every test.
# SANITIZE=1 selects the AddressSanitizer + UndefinedBehaviorSanitizer build.
BUILD_DIR ?= $(if $(SANITIZE),build-sanitize,build)
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# `make run TRANSPORT=amqp` runs the agent against RabbitMQ instead of Mosquitto.
TRANSPORT ?= mqtt

.PHONY: all deps configure build test bench run deb clean fuzz fuzz-report

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DQUILLMARK_SANITIZE=$(if $(SANITIZE),ON,OFF) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD_DIR)/bench/*/*_bench $(BUILD_DIR)/bench/soak/soak; do [ -x "$$b" ] && "$$b"; done

# The agent's main job against the bundled simulator, in a throw-away deployment.
run: build
	TRANSPORT=$(TRANSPORT) BUILD_DIR=$(abspath $(BUILD_DIR)) bash scripts/run-sim.sh

# The Debian package (build/quillmark_<version>-<build>_<arch>.deb).
deb: build
	cd $(BUILD_DIR) && cpack -G DEB

# Fuzzing with AFL++ (build folder build-fuzz): FUZZ_SECONDS per target, FUZZ_JOBS at once,
# FUZZ_TARGETS to pick some. Not part of `make test`, which replays the inputs that once crashed.
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/fuzz.sh $(FUZZ_TARGETS)

fuzz-report:
	bash scripts/fuzz_report.sh

clean:
	rm -rf build build-sanitize build-fuzz
