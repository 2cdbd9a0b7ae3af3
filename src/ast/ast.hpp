/*
 * Trees are built by the make_ factories, and a node's operands live both in its closure or fields
 * and in its children list. Adopting operands sets the node's height, which the checked_ entry
 * points hand to with_eval_depth before any recursion starts. Evaluation then runs down through
 * virtual eval and eval_vector calls, and each result is stored in the node's slot on the way up.
 * When a tree is released, destructors pass children to a per-thread queue, so a deep tree is
 * dismantled in a loop and not by nested destructor calls.
 */
#pragma once
// Expression trees over a scalar type T (double or Jet): constants, assignable
// variables, transformations whose behaviour is a closure over their operands, and
// functions pairing a body with its argument variables. Each node caches its latest
// result in a scalar slot and a vector slot; evaluation recomputes the whole subtree
// every time and returns a reference into the node's own slot.
//
// Nodes are evaluated by one thread at a time: evaluation writes every slot of the
// subtree (and compiled functions write their argument variables).
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algebra/jet_list.hpp"
#include "ast/eval_depth.hpp"

namespace geovex {

// The node classes of one scalar type. They hold no list-of-lists type, so the
// instances of `ast` that differ only in M share them.
template <class T>
struct ast_nodes {
    using vector_type = JetList<T>;

    // Declared ahead because the pointer aliases below, and the children list inside Expression,
    // name these types before they are defined.
    struct Expression;
    struct Value;
    struct Variable;
    struct Transformation;
    struct Kernel;
    struct Function;
    using ExpressionPtr = std::shared_ptr<Expression>;
    using ValuePtr = std::shared_ptr<Value>;
    using VariablePtr = std::shared_ptr<Variable>;
    using TransformationPtr = std::shared_ptr<Transformation>;
    using KernelPtr = std::shared_ptr<Kernel>;
    using FunctionPtr = std::shared_ptr<Function>;

    using scalar_fn_type = std::function<T(T)>;
    using vector_fn_type = std::function<vector_type(const vector_type&)>;
    using kernel_fn_type = std::function<T(const vector_type&, const vector_type&)>;

    static T zero() { return zero_of<T>(); }
    // The location handed to vector closures and kernels when they are evaluated without an
    // argument.
    static vector_type zero_location() { return vector_type(std::size_t(3)); }

    // Both slots exist in every node from construction on, so a node can switch between scalar and
    // vector results; variable_type tells which slot is current.
    struct Expression {
        using scalar_type = T;
        // One of the codes that name_of_object_type translates; each derived class fixes its own
        // in its constructor.
        std::int32_t object_type;
        // 1 for scalar, 0 for vector. It is not constant: storing a result of the other kind
        // changes it.
        std::int32_t variable_type;
        std::shared_ptr<T> scalar;
        std::shared_ptr<vector_type> vec;
        // The longest chain of evaluations this node starts, itself included.
        std::int32_t height = 1;
        // Every node this one keeps alive (through closures or fields), so that a
        // released tree can be taken apart without recursion.
        std::vector<ExpressionPtr> children;

        // A new node holds a scalar zero and a vector of one zero, so reading either slot before
        // the first evaluation is defined.
        Expression(std::int32_t object_type_, std::int32_t variable_type_)
            : object_type(object_type_),
              variable_type(variable_type_),
              scalar(std::make_shared<T>(zero())),
              vec(std::make_shared<vector_type>(std::size_t(1))) {}
        // A member-wise copy would share the slot pointers, and evaluating one node would then
        // overwrite the result of the other.
        Expression(const Expression&) = delete;
        Expression& operator=(const Expression&) = delete;
        virtual ~Expression() = default;

        // The returned reference stays bound to the slot, so the next evaluation of the same node
        // changes what it shows. Copy the value if it has to survive that.
        virtual T& eval() = 0;
        virtual T& eval(T x) = 0;
        // The argument is an expression whose value serves as the input; node classes that take no
        // argument ignore it or throw.
        virtual T& eval(Expression& e) = 0;
        virtual vector_type& eval_vector() = 0;
        virtual vector_type& eval_vector(const vector_type& v) = 0;
        virtual vector_type& eval_vector(Expression& e) = 0;

        std::string object_type_name() const { return name_of_object_type(object_type); }
        // Shows the slot selected by variable_type as last stored; nothing is evaluated.
        void print(std::ostream& os) const {
            os << "type = " << object_type_name() << " variable_type = " << (variable_type == 1 ? "scalar" : "vector")
               << " value = ";
            if (variable_type == 1) {
                os << *scalar << "\n";
            } else {
                os << "[";
                for (const T& x : *vec) os << x << ", ";
                os << "]";
            }
        }

        // Keeps `nodes` alive with this node and raises its height above theirs.
        void adopt(std::initializer_list<ExpressionPtr> nodes) {
            for (const auto& n : nodes) adopt_one(n);
        }
        void adopt_all(const std::vector<ExpressionPtr>& nodes) {
            for (const auto& n : nodes) adopt_one(n);
        }
        // Null pointers are skipped. The height becomes one more than that of the tallest child:
        // children of height 1 and 3 give 4. It is read only at this moment, so a child must have
        // adopted its own operands before its parent adopts it.
        void adopt_one(const ExpressionPtr& n) {
            if (!n) return;
            children.push_back(n);
            if (n->height + 1 > height) height = n->height + 1;
        }

    protected:
        // Hands the children to the flat release below before the owner's closures
        // or fields let go of them, then drains it once (in the outermost release).
        void release_children() {
            // While the queue holds these references, clearing the owner's closures or fields only
            // lowers reference counts and destroys no adopted node.
            auto& rel = release_state();
            for (auto& c : children)
                if (c) rel.pending.push_back(std::move(c));
            children.clear();
        }
        static void drain_released() {
            auto& rel = release_state();
            // A destructor running inside the loop below returns here, having just queued its
            // children; the outermost call picks them up. Destruction depth therefore does not
            // grow with the length of a chain.
            if (rel.draining) return;
            rel.draining = true;
            while (!rel.pending.empty()) {
                // The pointer leaves the queue before it is reset, because the node's destructor
                // may append to the same vector and reallocate it.
                ExpressionPtr p = std::move(rel.pending.back());
                rel.pending.pop_back();
                p.reset();  // may release further nodes, which only queue their children
            }
            rel.draining = false;
        }

    private:
        struct ReleaseState {
            std::vector<ExpressionPtr> pending;
            bool draining = false;
        };
        // One queue per thread, so trees released on different threads need no lock.
        static ReleaseState& release_state() {
            thread_local ReleaseState state;
            return state;
        }
    };

    // Unknown codes yield a text, not an exception, which keeps print usable on any node.
    static std::string name_of_object_type(std::int32_t t) {
        switch (t) {
            case 0: return "value";
            case 1: return "variable";
            case 2: return "transformation";
            case 3: return "expression";
            case 4: return "kernel";
            case 5: return "function";
            default: return "invald";
        }
    }

    [[noreturn]] static void invalid_eval() { throw std::runtime_error("invalid eval call!!!"); }

    // A constant: arguments are ignored, and asking for the kind it does not hold throws instead
    // of returning the unused slot.
    struct Value : Expression {
        Value() : Expression(0, 1) {}
        T& eval() override {
            if (this->variable_type == 0) invalid_eval();
            return *this->scalar;
        }
        T& eval(T) override { return eval(); }
        T& eval(Expression&) override { return eval(); }
        vector_type& eval_vector() override {
            if (this->variable_type == 1) invalid_eval();
            return *this->vec;
        }
        vector_type& eval_vector(const vector_type&) override { return eval_vector(); }
        vector_type& eval_vector(Expression&) override { return eval_vector(); }
    };

    // A leaf that is assigned by evaluating it with an argument and read by evaluating it without
    // one. The kind is not checked, in contrast to Value: a scalar assignment turns a vector
    // variable into a scalar one.
    struct Variable : Expression {
        std::string name;
        Variable() : Expression(1, 1) {}
        T& eval() override {
            this->variable_type = 1;
            return *this->scalar;
        }
        T& eval(T x) override {
            *this->scalar = std::move(x);
            this->variable_type = 1;
            return *this->scalar;
        }
        T& eval(Expression& e) override {
            // The expression is evaluated to the end before the slot is written, so it may read
            // this same variable: with 2 stored, assigning an expression for x + 1 stores 3.
            T x = e.eval();
            *this->scalar = std::move(x);
            this->variable_type = 1;
            return *this->scalar;
        }
        vector_type& eval_vector() override { return *this->vec; }
        vector_type& eval_vector(const vector_type& v) override {
            *this->vec = v;
            this->variable_type = 0;
            return *this->vec;
        }
        vector_type& eval_vector(Expression& e) override {
            vector_type v = e.eval_vector();
            *this->vec = std::move(v);
            this->variable_type = 0;
            return *this->vec;
        }
    };

    // The factories set just one of the two closures. Evaluating through the other form calls an
    // empty std::function, which throws std::bad_function_call.
    struct Transformation : Expression {
        scalar_fn_type scalar_fn;
        vector_fn_type vector_fn;
        explicit Transformation(std::int32_t variable_type_) : Expression(2, variable_type_) {}
        ~Transformation() override {
            // The order matters: the children are queued while the closures still refer to them,
            // and the closures are emptied before the drain. If a closure kept its reference
            // during the drain, the last release would happen in this destructor and recurse down
            // the tree.
            this->release_children();
            vector_fn = nullptr;
            scalar_fn = nullptr;
            this->drain_released();
        }
        // Without an argument the closure is still called, with zero as its input.
        T& eval() override { return store(scalar_fn(zero())); }
        T& eval(T x) override { return store(scalar_fn(std::move(x))); }
        T& eval(Expression& e) override {
            T x = e.eval();
            return store(scalar_fn(std::move(x)));
        }
        vector_type& eval_vector() override { return store_vector(vector_fn(zero_location())); }
        vector_type& eval_vector(const vector_type& v) override { return store_vector(vector_fn(v)); }
        vector_type& eval_vector(Expression& e) override {
            // A copy, not a reference to e's slot: the closure may evaluate e again, which would
            // overwrite its own argument while it is being read.
            vector_type v = e.eval_vector();
            return store_vector(vector_fn(v));
        }

    private:
        // Takes the finished result by value, so the slot keeps its previous content if the
        // closure throws.
        T& store(T x) {
            *this->scalar = std::move(x);
            this->variable_type = 1;
            return *this->scalar;
        }
        vector_type& store_vector(vector_type v) {
            *this->vec = std::move(v);
            this->variable_type = 0;
            return *this->vec;
        }
    };

    // A function of two locations. No eval overload can carry both, so the argument-free form
    // evaluates at a pair of zero locations and the others throw; other locations have to go
    // through kernel_fn directly.
    struct Kernel : Expression {
        kernel_fn_type kernel_fn;
        Kernel() : Expression(4, 1) {}
        ~Kernel() override {
            // Same order as in Transformation: queue, let go, drain.
            this->release_children();
            kernel_fn = nullptr;
            this->drain_released();
        }
        T& eval() override {
            T x = kernel_fn(zero_location(), zero_location());
            *this->scalar = std::move(x);
            this->variable_type = 1;
            return *this->scalar;
        }
        T& eval(T) override { throw std::runtime_error("Invalid argument!!!"); }
        T& eval(Expression&) override { throw std::runtime_error("Invalid argument!!!"); }
        vector_type& eval_vector() override { throw std::runtime_error("invalid call!!!\n"); }
        vector_type& eval_vector(const vector_type&) override { throw std::runtime_error("invalid call!!!\n"); }
        vector_type& eval_vector(Expression&) override { throw std::runtime_error("invalid call!!!\n"); }
    };

    // Evaluation forwards to the body and copies its result into this node's own slot. An argument
    // passed to eval goes to the body as it is; these overloads do not assign the variables in
    // args.
    struct Function : Expression {
        std::vector<ExpressionPtr> args;
        ExpressionPtr body;
        explicit Function(std::int32_t variable_type_) : Expression(5, variable_type_) {}
        ~Function() override {
            // The body and arguments were adopted by make_function, so they are queued here before
            // the fields drop them.
            this->release_children();
            body.reset();
            args.clear();
            this->drain_released();
        }
        T& eval() override { return store(body->eval()); }
        T& eval(T x) override { return store(body->eval(std::move(x))); }
        T& eval(Expression& e) override {
            e.eval();
            return store(body->eval(e));
        }
        vector_type& eval_vector() override { return store_vector(body->eval_vector()); }
        vector_type& eval_vector(const vector_type& v) override { return store_vector(body->eval_vector(v)); }
        vector_type& eval_vector(Expression& e) override {
            e.eval_vector();
            return store_vector(body->eval_vector(e));
        }

        // Compiled forms and compositions (function.hpp).
        std::function<T(const vector_type&)> scalar_function() const;
        std::function<vector_type(const JetMatrix<T>&)> transformation_function() const;
        std::function<T(const JetMatrix<T>&)> kernel_function() const;
        TransformationPtr operator()(const std::vector<ExpressionPtr>& inputs) const;
        TransformationPtr operator()(const vector_type& constants) const;
        // Wraps each row as a constant vector node and composes the function with those nodes, in
        // row order; three rows make three inputs.
        template <class Rows>
        TransformationPtr apply_rows(const Rows& rows) const {
            std::vector<ExpressionPtr> inputs;
            inputs.reserve(rows.size());
            for (const auto& row : rows) inputs.push_back(make_value(vector_type(row)));
            return (*this)(inputs);
        }

    private:
        // Takes a reference into the body's slot and copies from it, so the body keeps its own
        // latest result.
        T& store(const T& x) {
            *this->scalar = x;
            this->variable_type = 1;
            return *this->scalar;
        }
        vector_type& store_vector(const vector_type& v) {
            *this->vec = v;
            this->variable_type = 0;
            return *this->vec;
        }
    };

    static ValuePtr make_value(T x) {
        auto v = std::make_shared<Value>();
        *v->scalar = std::move(x);
        return v;
    }
    static ValuePtr make_value(const vector_type& list) {
        auto v = std::make_shared<Value>();
        // Marks the vector slot as current; with the constructor's default of 1, eval_vector would
        // throw.
        v->variable_type = 0;
        *v->vec = list;
        return v;
    }
    static VariablePtr make_variable(std::string name, T x) {
        auto v = std::make_shared<Variable>();
        v->name = std::move(name);
        *v->scalar = std::move(x);
        return v;
    }
    // The initial list is readable at once through eval_vector, before any assignment.
    static VariablePtr make_variable(std::string name, const vector_type& list) {
        auto v = std::make_shared<Variable>();
        v->name = std::move(name);
        v->variable_type = 0;
        *v->vec = list;
        return v;
    }
    // What f captures is invisible here, so the node starts with height 1 and no children. The
    // caller has to adopt the captured operands, or the depth check undercounts and their release
    // is not flattened.
    static TransformationPtr make_scalar_transformation(scalar_fn_type f) {
        auto t = std::make_shared<Transformation>(1);
        t->scalar_fn = std::move(f);
        return t;
    }
    // The vector counterpart, under the same duty to adopt captured operands.
    static TransformationPtr make_vector_transformation(vector_fn_type f) {
        auto t = std::make_shared<Transformation>(0);
        t->vector_fn = std::move(f);
        return t;
    }
    // The body must not be null, since its kind is read to set the function's own. Arguments are
    // adopted even if the body does not reach them, and they count towards the height: a body of
    // height 4 with plain variables gives 5.
    static FunctionPtr make_function(const std::vector<ExpressionPtr>& args, const ExpressionPtr& body) {
        auto f = std::make_shared<Function>(body->variable_type);
        f->args = args;
        f->body = body;
        f->adopt_all(args);
        f->adopt_one(body);
        return f;
    }

    // Evaluations started from outside a tree (Python, compiled functions, costs):
    // refused beyond the depth limit, moved to a larger stack when this one is short.
    static T& checked_eval(Expression& e) {
        // The explicit reference return type matters: a lambda with a deduced type would return a
        // copy of the slot.
        return with_eval_depth(e.height, [&]() -> T& { return e.eval(); });
    }
    static T& checked_eval(Expression& e, T x) {
        // The argument is moved out when the lambda runs, so the lambda can deliver it only once.
        return with_eval_depth(e.height, [&]() -> T& { return e.eval(std::move(x)); });
    }
    static vector_type& checked_eval_vector(Expression& e) {
        return with_eval_depth(e.height, [&]() -> vector_type& { return e.eval_vector(); });
    }
    static vector_type& checked_eval_vector(Expression& e, const vector_type& v) {
        return with_eval_depth(e.height, [&]() -> vector_type& { return e.eval_vector(v); });
    }
};

// The node family as the rest of the system names it: ast<T, V, M>::Expression etc.
template <class T, class V = JetList<T>, class M = JetList<JetList<T>>>
struct ast : ast_nodes<T> {};

}  // namespace geovex
