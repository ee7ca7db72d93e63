# The two commands a new machine needs:
#   make run    install what is missing, build the window program and the command line, and
#               start the window in a sample
#               Inboxes folder (make run INBOXES=/path/to/Inboxes uses that folder instead)
#   make test   install what is missing, build everything, and run every test (Linux, then
#               Windows: cross-built and run under Wine)
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: run test build deps deps-test clean

deps:
	tools/install-deps.sh run

deps-test:
	tools/install-deps.sh test

# Only what running needs: no tests, no benchmarks, no GoogleTest.
run: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUTF8LISTING_BUILD_TESTS=OFF \
	  -DUTF8LISTING_BUILD_BENCHMARKS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target utf8listing-helper utf8listing-sweep make-sample
	tools/run-window.sh "$(BUILD)" "$(INBOXES)"

# Everything: the programs, the tests and the benchmarks; a warning in our own
# code stops the build.
build: deps-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUTF8LISTING_BUILD_TESTS=ON \
	  -DUTF8LISTING_BUILD_BENCHMARKS=ON -DUTF8LISTING_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
	cmake -S . -B build-sanitize -DUTF8LISTING_SANITIZE=ON -DUTF8LISTING_BUILD_BENCHMARKS=OFF -DUTF8LISTING_WERROR=ON
	cmake --build build-sanitize -j $(JOBS)
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)
	tools/test/fuzz.sh 60
	tools/test/windows-test.sh build-windows

clean:
	rm -rf $(BUILD) build-windows build-sanitize build-fuzz
