# Converts every figure in this folder (.eps, .ps, .epsi, .ai) to a PDF
# beside it, named after the figure less its suffix: plot.ai gives plot.pdf.
# Put it in the figures' folder as Makefile and run make -j8 there. A PDF is
# made again only when its figure is newer. Names may hold quotes; a name
# with a blank cannot be a make target.
FIGURES := $(wildcard *.eps *.ps *.epsi *.ai)
PDFS := $(sort $(addsuffix .pdf,$(basename $(FIGURES))))

all: $(PDFS)
.PHONY: all

# A name in single quotes for the shell.
quote = '$(subst ','\'',$1)'

%.pdf: %.eps
	bboxpdf $(call quote,$<) $(call quote,$@)
%.pdf: %.ps
	bboxpdf $(call quote,$<) $(call quote,$@)
%.pdf: %.epsi
	bboxpdf $(call quote,$<) $(call quote,$@)
%.pdf: %.ai
	bboxpdf $(call quote,$<) $(call quote,$@)
