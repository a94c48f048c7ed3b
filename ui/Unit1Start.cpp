#include "ui/Unit1.h"

void TForm1::Button4Click() {}

void TForm1::Button7Click()
{
    StripesLeft = 0;
}
