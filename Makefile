# Entry points; each one installs what it is missing (Debian packages).
.PHONY: all demo test bench serve clean

all:
	bash scripts/build.sh

demo:
	bash scripts/demo.sh

test:
	bash scripts/test.sh

bench:
	bash scripts/bench.sh

serve:
	bash scripts/serve.sh

clean:
	rm -rf build
