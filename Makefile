# The two commands of the README. Both run scripts/setup first.
.PHONY: run test build setup bench clean

setup:
	@scripts/setup

build: setup
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

run: build
	@if [ ! -x build/dev/tolvan ]; then \
	  echo "The tolvan application is not part of this build yet: only the libraries and tests are."; exit 1; fi
	@build/dev/tolvan

test: build
	@ctest --preset dev
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

bench: build
	@for b in build/dev/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build
