// The COM objects of Task Scheduler 2.0 over the task model. Objects obtained from a definition
// edit that definition in place (a trigger taken from the collection is the definition's
// trigger); a registered task's definition is a copy until it is registered again.
#include <atomic>
#include <memory>

#include "platform/taskschd/com_object.h"
#include "platform/taskschd/task_model.h"
#include "platform/text.h"

namespace glint::platform {
namespace {

using tasks::Definition;

// Passes a newly made object to the caller. ComObject starts its count at 1 and that reference
// becomes the caller's, so there is no AddRef here. Calls name T explicitly because they pass a
// pointer to the derived class while `out` takes the interface, and deduction would find two
// different types.
template <typename T>
HRESULT Hand(T* object, T** out) {
  if (out == nullptr) {
    // With nowhere to put the object, its only reference is dropped, which deletes it instead of
    // leaking it.
    object->Release();
    return E_POINTER;
  }
  *out = object;
  return S_OK;
}

// The caller owns the returned BSTR and frees it with SysFreeString. An empty value still yields
// an allocated empty string, so a null result means that the allocation failed.
HRESULT GetText(const std::u16string& value, BSTR* out) {
  if (out == nullptr)
    return E_POINTER;
  *out = SysAllocString(value.c_str());
  return *out ? S_OK : E_OUTOFMEMORY;
}
// COM treats a null BSTR as an empty string, so null clears the field. The text is copied and
// stays the caller's to free.
HRESULT PutText(std::u16string& value, BSTR text) {
  value = text ? text : u"";
  return S_OK;
}
// VARIANT_TRUE is -1, not 1. The setters below compare with VARIANT_FALSE, so a caller's 1 is
// stored as true and reads back as -1.
HRESULT GetBool(bool value, VARIANT_BOOL* out) {
  if (out == nullptr)
    return E_POINTER;
  *out = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}
// T is deduced from both arguments, which must therefore agree exactly; this is why the
// collections cast size() to LONG before calling.
template <typename T>
HRESULT GetValue(T value, T* out) {
  if (out == nullptr)
    return E_POINTER;
  *out = value;
  return S_OK;
}

// Edits the repetition stored inside a trigger. It shares ownership of the whole trigger, so the
// fields stay valid after the trigger object is released or the trigger is removed from its
// collection.
class RepetitionObject : public ComObject<IRepetitionPattern> {
 public:
  explicit RepetitionObject(std::shared_ptr<tasks::Trigger> t) : t_(std::move(t)) {}
  HRESULT get_Interval(BSTR* v) override { return GetText(t_->repetition.interval, v); }
  HRESULT put_Interval(BSTR v) override {
    GLINT_COM_FAULT("IRepetitionPattern::put_Interval");
    return PutText(t_->repetition.interval, v);
  }
  HRESULT get_Duration(BSTR* v) override { return GetText(t_->repetition.duration, v); }
  HRESULT put_Duration(BSTR v) override {
    GLINT_COM_FAULT("IRepetitionPattern::put_Duration");
    return PutText(t_->repetition.duration, v);
  }
  HRESULT get_StopAtDurationEnd(VARIANT_BOOL* v) override {
    return GetBool(t_->repetition.stop_at_duration_end, v);
  }
  HRESULT put_StopAtDurationEnd(VARIANT_BOOL v) override {
    t_->repetition.stop_at_duration_end = v != VARIANT_FALSE;
    return S_OK;
  }

 private:
  std::shared_ptr<tasks::Trigger> t_;
};

// One class for every trigger; only a daily trigger answers for IDailyTrigger.
class TriggerObject : public ComObject<IDailyTrigger> {
 public:
  explicit TriggerObject(std::shared_ptr<tasks::Trigger> t) : t_(std::move(t)) {}
  // Only requests for the two trigger interfaces consult the fault plan. That happens before the
  // type check, so a planned fault also answers a request for IDailyTrigger on a trigger that is
  // not daily. The macro is a single do-while statement and can stand as the body of an if without
  // braces.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IDailyTrigger || iid == IID_ITrigger)
      GLINT_COM_FAULT("ITrigger::QueryInterface");
    return ComObject<IDailyTrigger>::QueryInterface(iid, object);
  }
  HRESULT get_Type(TASK_TRIGGER_TYPE2* v) override { return GetValue(t_->type, v); }
  HRESULT get_Id(BSTR* v) override { return GetText(t_->id, v); }
  HRESULT put_Id(BSTR v) override {
    GLINT_COM_FAULT("ITrigger::put_Id");
    return PutText(t_->id, v);
  }
  HRESULT get_Repetition(IRepetitionPattern** v) override {
    GLINT_COM_FAULT("ITrigger::get_Repetition");
    return Hand<IRepetitionPattern>(new RepetitionObject(t_), v);
  }
  // Copies the three values through the interface, so the pattern may come from another trigger,
  // whose later edits then do not reach this one.
  HRESULT put_Repetition(IRepetitionPattern* pattern) override {
    if (pattern == nullptr)
      return E_POINTER;
    // These starting values hold for anything a getter does not write: null text is stored as an
    // empty string, which as an interval means no repetition.
    BSTR interval = nullptr, duration = nullptr;
    VARIANT_BOOL stop = VARIANT_FALSE;
    pattern->get_Interval(&interval);
    pattern->get_Duration(&duration);
    pattern->get_StopAtDurationEnd(&stop);
    // Writing starts only after all three values have been read, so handing a trigger its own
    // pattern leaves it unchanged.
    PutText(t_->repetition.interval, interval);
    PutText(t_->repetition.duration, duration);
    t_->repetition.stop_at_duration_end = stop != VARIANT_FALSE;
    // The getters gave these strings to this method; SysFreeString ignores null.
    SysFreeString(interval);
    SysFreeString(duration);
    return S_OK;
  }
  HRESULT get_StartBoundary(BSTR* v) override { return GetText(t_->start_boundary, v); }
  HRESULT put_StartBoundary(BSTR v) override {
    GLINT_COM_FAULT("ITrigger::put_StartBoundary");
    return PutText(t_->start_boundary, v);
  }
  HRESULT get_EndBoundary(BSTR* v) override { return GetText(t_->end_boundary, v); }
  HRESULT put_EndBoundary(BSTR v) override { return PutText(t_->end_boundary, v); }
  HRESULT get_Enabled(VARIANT_BOOL* v) override { return GetBool(t_->enabled, v); }
  HRESULT put_Enabled(VARIANT_BOOL v) override {
    t_->enabled = v != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_DaysInterval(short* v) override { return GetValue(t_->days_interval, v); }
  HRESULT put_DaysInterval(short days) override {
    GLINT_COM_FAULT("IDailyTrigger::put_DaysInterval");
    // Both ends are accepted: 1 and 365 are stored, 0 and 366 are refused and leave the old
    // interval in place.
    if (days < 1 || days > 365)
      return E_INVALIDARG;
    t_->days_interval = days;
    return S_OK;
  }

 protected:
  // Called by ComObject::QueryInterface, which deals with IUnknown itself. The class has the daily
  // methods for every trigger, so this test is what makes a boot trigger, for example, answer
  // E_NOINTERFACE for IDailyTrigger.
  bool Accepts(REFIID iid) override {
    return iid == IID_ITrigger || (iid == IID_IDailyTrigger && t_->type == TASK_TRIGGER_DAILY);
  }

 private:
  std::shared_ptr<tasks::Trigger> t_;
};

// A view of the definition's trigger list with no list of its own: collections taken from the same
// definition see each other's additions and removals at once.
class TriggerCollectionObject : public ComObject<ITriggerCollection> {
 public:
  explicit TriggerCollectionObject(std::shared_ptr<Definition> d) : d_(std::move(d)) {}
  HRESULT get_Count(LONG* count) override {
    GLINT_COM_FAULT("ITriggerCollection::get_Count");
    return GetValue(static_cast<LONG>(d_->triggers.size()), count);
  }
  HRESULT get_Item(LONG index, ITrigger** trigger) override {
    GLINT_COM_FAULT("ITriggerCollection::get_Item");
    // With two triggers, index 1 gives element 0 and index 2 gives element 1, while 0 and 3 are
    // refused. Each call makes a new wrapper around the same trigger, so edits through one wrapper
    // show in the others.
    if (index < 1 || index > static_cast<LONG>(d_->triggers.size()))
      return E_INVALIDARG;  // collections count from 1
    return Hand<ITrigger>(new TriggerObject(d_->triggers[index - 1]), trigger);
  }
  HRESULT Create(TASK_TRIGGER_TYPE2 type, ITrigger** trigger) override {
    GLINT_COM_FAULT("ITriggerCollection::Create");
    if (type != TASK_TRIGGER_TIME && type != TASK_TRIGGER_DAILY && type != TASK_TRIGGER_BOOT &&
        type != TASK_TRIGGER_LOGON && type != TASK_TRIGGER_IDLE &&
        type != TASK_TRIGGER_REGISTRATION)
      return E_INVALIDARG;
    // The trigger keeps the model's defaults apart from its type: enabled, with an interval of one
    // day. It goes to the end of the list, so its index equals the new count.
    auto made = std::make_shared<tasks::Trigger>();
    made->type = type;
    d_->triggers.push_back(made);
    return Hand<ITrigger>(new TriggerObject(made), trigger);
  }
  HRESULT Remove(VARIANT index) override {
    // Only a VT_I4 variant is taken, without conversion from other integer types; the type is
    // tested first because lVal has a meaning only for VT_I4.
    if (index.vt != VT_I4 || index.lVal < 1 || index.lVal > static_cast<LONG>(d_->triggers.size()))
      return E_INVALIDARG;
    // Later triggers move down by one, so a caller removing several should go from the highest
    // index. A wrapper still held keeps the removed trigger alive, but edits through it no longer
    // reach the definition.
    d_->triggers.erase(d_->triggers.begin() + (index.lVal - 1));
    return S_OK;
  }
  HRESULT Clear() override {
    d_->triggers.clear();
    return S_OK;
  }

 private:
  std::shared_ptr<Definition> d_;
};

// Edits one action in place and shares its ownership, so it remains usable after the collection
// has been cleared.
class ExecActionObject : public ComObject<IExecAction> {
 public:
  explicit ExecActionObject(std::shared_ptr<tasks::ExecAction> a) : a_(std::move(a)) {}
  // The fault plan is asked only for IExecAction, although the fault carries the name of IAction;
  // a request for IAction goes straight to the base class.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IExecAction)
      GLINT_COM_FAULT("IAction::QueryInterface");
    return ComObject<IExecAction>::QueryInterface(iid, object);
  }
  HRESULT get_Id(BSTR* v) override { return GetText(a_->id, v); }
  HRESULT put_Id(BSTR v) override { return PutText(a_->id, v); }
  // The type is a constant because Create accepts no other kind of action.
  HRESULT get_Type(TASK_ACTION_TYPE* v) override { return GetValue(TASK_ACTION_EXEC, v); }
  HRESULT get_Path(BSTR* v) override { return GetText(a_->path, v); }
  HRESULT put_Path(BSTR v) override {
    GLINT_COM_FAULT("IExecAction::put_Path");
    return PutText(a_->path, v);
  }
  HRESULT get_Arguments(BSTR* v) override { return GetText(a_->arguments, v); }
  HRESULT put_Arguments(BSTR v) override { return PutText(a_->arguments, v); }
  HRESULT get_WorkingDirectory(BSTR* v) override { return GetText(a_->working_directory, v); }
  HRESULT put_WorkingDirectory(BSTR v) override { return PutText(a_->working_directory, v); }

 protected:
  bool Accepts(REFIID iid) override { return iid == IID_IAction || iid == IID_IExecAction; }

 private:
  std::shared_ptr<tasks::ExecAction> a_;
};

class ActionCollectionObject : public ComObject<IActionCollection> {
 public:
  explicit ActionCollectionObject(std::shared_ptr<Definition> d) : d_(std::move(d)) {}
  HRESULT get_Count(LONG* count) override {
    GLINT_COM_FAULT("IActionCollection::get_Count");
    return GetValue(static_cast<LONG>(d_->actions.size()), count);
  }
  HRESULT get_Item(LONG index, IAction** action) override {
    GLINT_COM_FAULT("IActionCollection::get_Item");
    // Counts from 1, as the trigger collection does.
    if (index < 1 || index > static_cast<LONG>(d_->actions.size()))
      return E_INVALIDARG;
    return Hand<IAction>(new ExecActionObject(d_->actions[index - 1]), action);
  }
  HRESULT Create(TASK_ACTION_TYPE type, IAction** action) override {
    GLINT_COM_FAULT("IActionCollection::Create");
    if (type != TASK_ACTION_EXEC)
      return E_INVALIDARG;  // only executable actions are kept by this emulation
    // The list and the wrapper share this action, so the path and arguments set after Create land
    // in the definition.
    auto made = std::make_shared<tasks::ExecAction>();
    d_->actions.push_back(made);
    return Hand<IAction>(new ExecActionObject(made), action);
  }
  HRESULT Clear() override {
    d_->actions.clear();
    return S_OK;
  }

 private:
  std::shared_ptr<Definition> d_;
};

// Defines the getter and setter of one boolean setting. #Name is joined to the literal before it,
// so Enabled gives the fault name "ITaskSettings::put_Enabled". A planned fault returns before the
// assignment and leaves the setting as it was; the getter does not consult the plan.
#define GLINT_BOOL_PROPERTY(Name, field)          \
  HRESULT get_##Name(VARIANT_BOOL* v) override {  \
    return GetBool(d_->settings.field, v);        \
  }                                               \
  HRESULT put_##Name(VARIANT_BOOL v) override {   \
    GLINT_COM_FAULT("ITaskSettings::put_" #Name); \
    d_->settings.field = v != VARIANT_FALSE;      \
    return S_OK;                                  \
  }

// Reads and writes the settings inside the shared definition, so a change takes effect there
// without a further call to hand the settings back.
class SettingsObject : public ComObject<ITaskSettings> {
 public:
  explicit SettingsObject(std::shared_ptr<Definition> d) : d_(std::move(d)) {}
  GLINT_BOOL_PROPERTY(StartWhenAvailable, start_when_available)
  GLINT_BOOL_PROPERTY(DisallowStartIfOnBatteries, disallow_start_if_on_batteries)
  GLINT_BOOL_PROPERTY(RunOnlyIfNetworkAvailable, run_only_if_network_available)
  GLINT_BOOL_PROPERTY(StopIfGoingOnBatteries, stop_if_going_on_batteries)
  GLINT_BOOL_PROPERTY(AllowDemandStart, allow_demand_start)
  GLINT_BOOL_PROPERTY(Enabled, enabled)
  HRESULT get_Compatibility(TASK_COMPATIBILITY* v) override {
    return GetValue(d_->settings.compatibility, v);
  }
  HRESULT put_Compatibility(TASK_COMPATIBILITY v) override {
    GLINT_COM_FAULT("ITaskSettings::put_Compatibility");
    // The range test relies on the enumerators being ordered from TASK_COMPATIBILITY_AT to
    // TASK_COMPATIBILITY_V2_4; a newer level needs the upper bound moved.
    if (v < TASK_COMPATIBILITY_AT || v > TASK_COMPATIBILITY_V2_4)
      return E_INVALIDARG;
    d_->settings.compatibility = v;
    return S_OK;
  }
  HRESULT get_ExecutionTimeLimit(BSTR* v) override {
    return GetText(d_->settings.execution_time_limit, v);
  }
  HRESULT put_ExecutionTimeLimit(BSTR v) override {
    return PutText(d_->settings.execution_time_limit, v);
  }
  HRESULT get_MultipleInstances(TASK_INSTANCES_POLICY* v) override {
    return GetValue(d_->settings.multiple_instances, v);
  }
  HRESULT put_MultipleInstances(TASK_INSTANCES_POLICY v) override {
    d_->settings.multiple_instances = v;
    return S_OK;
  }
  HRESULT get_Priority(int* v) override { return GetValue(d_->settings.priority, v); }
  HRESULT put_Priority(int v) override {
    // Accepts 0 to 10 inclusive; a new definition starts at 7.
    if (v < 0 || v > 10)
      return E_INVALIDARG;
    d_->settings.priority = v;
    return S_OK;
  }

 private:
  std::shared_ptr<Definition> d_;
};

// Only the author and the description have accessors here; setting them leaves the definition's
// other registration fields alone.
class RegistrationInfoObject : public ComObject<IRegistrationInfo> {
 public:
  explicit RegistrationInfoObject(std::shared_ptr<Definition> d) : d_(std::move(d)) {}
  HRESULT get_Author(BSTR* v) override { return GetText(d_->registration.author, v); }
  HRESULT put_Author(BSTR v) override {
    GLINT_COM_FAULT("IRegistrationInfo::put_Author");
    return PutText(d_->registration.author, v);
  }
  HRESULT get_Description(BSTR* v) override { return GetText(d_->registration.description, v); }
  HRESULT put_Description(BSTR v) override {
    GLINT_COM_FAULT("IRegistrationInfo::put_Description");
    return PutText(d_->registration.description, v);
  }

 private:
  std::shared_ptr<Definition> d_;
};

class PrincipalObject : public ComObject<IPrincipal> {
 public:
  explicit PrincipalObject(std::shared_ptr<Definition> d) : d_(std::move(d)) {}
  HRESULT get_UserId(BSTR* v) override { return GetText(d_->principal.user_id, v); }
  HRESULT put_UserId(BSTR v) override { return PutText(d_->principal.user_id, v); }
  // A logon type that was never set reads as TASK_LOGON_NONE, and reading does not store that
  // value.
  HRESULT get_LogonType(TASK_LOGON_TYPE* v) override {
    return GetValue(d_->principal.logon_type.value_or(TASK_LOGON_NONE), v);
  }
  HRESULT put_LogonType(TASK_LOGON_TYPE v) override {
    // Storing TASK_LOGON_NONE still fills the optional, so the model can tell it from a type never
    // set even though both read back alike.
    d_->principal.logon_type = v;
    return S_OK;
  }
  HRESULT get_RunLevel(TASK_RUNLEVEL_TYPE* v) override {
    return GetValue(d_->principal.run_level, v);
  }
  HRESULT put_RunLevel(TASK_RUNLEVEL_TYPE v) override {
    d_->principal.run_level = v;
    return S_OK;
  }

 private:
  std::shared_ptr<Definition> d_;
};

}  // namespace

// The root from which the other objects are reached. Each getter makes a new child that shares
// this definition, so children edit the same data and keep it alive even after this object is
// released.
class DefinitionObject : public ComObject<ITaskDefinition> {
 public:
  explicit DefinitionObject(std::shared_ptr<Definition> d) : d_(std::move(d)) {}
  HRESULT get_RegistrationInfo(IRegistrationInfo** v) override {
    GLINT_COM_FAULT("ITaskDefinition::get_RegistrationInfo");
    return Hand<IRegistrationInfo>(new RegistrationInfoObject(d_), v);
  }
  HRESULT get_Triggers(ITriggerCollection** v) override {
    GLINT_COM_FAULT("ITaskDefinition::get_Triggers");
    return Hand<ITriggerCollection>(new TriggerCollectionObject(d_), v);
  }
  HRESULT get_Settings(ITaskSettings** v) override {
    GLINT_COM_FAULT("ITaskDefinition::get_Settings");
    return Hand<ITaskSettings>(new SettingsObject(d_), v);
  }
  HRESULT get_Principal(IPrincipal** v) override {
    return Hand<IPrincipal>(new PrincipalObject(d_), v);
  }
  HRESULT get_Actions(IActionCollection** v) override {
    GLINT_COM_FAULT("ITaskDefinition::get_Actions");
    return Hand<IActionCollection>(new ActionCollectionObject(d_), v);
  }
  HRESULT get_XmlText(BSTR* xml) override { return GetText(tasks::WriteTaskXml(*d_), xml); }
  HRESULT put_XmlText(BSTR xml) override {
    if (xml == nullptr)
      return E_INVALIDARG;
    // Parsing goes into a separate definition, so a document that is refused leaves the current
    // one untouched. On success the contents are replaced behind the same pointer: settings,
    // principal and collection objects already handed out see the new data, while trigger and
    // action objects still refer to the old entries.
    Definition parsed;
    HRESULT hr = tasks::ReadTaskXml(xml, parsed);
    if (SUCCEEDED(hr))
      *d_ = parsed;
    return hr;
  }
  // Refers to the live definition, not a snapshot, so later edits through the COM objects show
  // through it.
  const Definition& definition() const { return *d_; }

 private:
  std::shared_ptr<Definition> d_;
};

// The result carries one reference, which the caller must release. Moving a definition does not
// separate its triggers and actions from other holders of the same pointers; Clone does that.
ITaskDefinition* NewDefinitionObject(Definition definition) {
  return new DefinitionObject(std::make_shared<Definition>(std::move(definition)));
}

// Gives null for a null object or for an ITaskDefinition implemented by another class. The pointer
// is borrowed: it is valid only while something still holds the definition, so keep a reference to
// the object while using it.
const Definition* DefinitionOf(ITaskDefinition* object) {
  auto* ours = dynamic_cast<DefinitionObject*>(object);
  return ours ? &ours->definition() : nullptr;
}

}  // namespace glint::platform
