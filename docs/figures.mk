# Converts every figure in this folder (.eps, .ps, .epsi, .epi, .ai) to a PDF
# beside it, named after the figure less its suffix: plot.ai gives plot.pdf.
# Put it in the figures' folder as Makefile and run make -j8 there (make -k
# -j8 goes on past a figure that fails). A PDF is made again only when its
# figure is newer. Names may hold quotes; a name
# with a blank cannot be a make target. Each figure has TIME_LIMIT seconds
# (make TIME_LIMIT=600 for slower ones): one that never ends, a PostScript
# loop, fails with timeout's status 124 instead of holding make for ever;
# --foreground leaves bboxpdf in make's process group, for Ctrl-C.
TIME_LIMIT := 60
FIGURES := $(wildcard *.eps *.ps *.epsi *.epi *.ai)
PDFS := $(sort $(addsuffix .pdf,$(basename $(FIGURES))))

all: $(PDFS)
.PHONY: all

# A name in single quotes for the shell.
quote = '$(subst ','\'',$1)'

%.pdf: %.eps
	timeout --foreground $(TIME_LIMIT) bboxpdf $(call quote,$<) $(call quote,$@)
%.pdf: %.ps
	timeout --foreground $(TIME_LIMIT) bboxpdf $(call quote,$<) $(call quote,$@)
%.pdf: %.epsi
	timeout --foreground $(TIME_LIMIT) bboxpdf $(call quote,$<) $(call quote,$@)
%.pdf: %.epi
	timeout --foreground $(TIME_LIMIT) bboxpdf $(call quote,$<) $(call quote,$@)
%.pdf: %.ai
	timeout --foreground $(TIME_LIMIT) bboxpdf $(call quote,$<) $(call quote,$@)
