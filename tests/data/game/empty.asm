; A game mode with nothing in it: main returns at once.
.main main
    halt 0
main:
    proc
    zero.pri
    retn
