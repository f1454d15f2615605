// A small component base: a name, an optional owner, and owned components destroyed with it.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "tree/TreeTypes.h"

namespace kel {

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner) : owner_(owner) {
    if (owner_) owner_->children_.push_back(this);
  }
  ~TComponent() override {
    // Children remove themselves from the list as they go.
    while (!children_.empty()) delete children_.back();
    if (owner_) {
      auto& siblings = owner_->children_;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
  }
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  size_t ComponentCount() const { return children_.size(); }

 private:
  TComponent* owner_;
  std::string name_;
  std::vector<TComponent*> children_;
};

}  // namespace kel
