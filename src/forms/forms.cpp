// What the backends share.
#include "forms/forms.h"

#include <algorithm>

namespace forms {

std::vector<TControl*> TForm::TabOrdered() const {
  std::vector<TControl*> order;
  for (TControl* c : controls_) {
    if (c->TabOrder() >= 0) order.push_back(c);
  }
  // Stable, so controls with equal orders keep their sequence from controls_.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->TabOrder() < b->TabOrder(); });
  return order;
}

// Compares pointers without following them; a control that is not listed changes nothing.
void TForm::Forget(const TControl* control) {
  controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
}

}  // namespace forms
